#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace kz4 {

// What the program around the start-up supplies.
struct StartHooks {
    // Reserves `bytes` of heap for the player records to come and touches it, so that records
    // made later take no page fault; returns the fault's text, or "". Empty: the allocator in use
    // offers no reservation (sanitizer builds).
    std::function<std::string(size_t bytes)> ReserveHeap;
};

// Heap one live player takes (its record, key and control blocks), rounded up: what
// KZ4.Server.ExpectedPlayers reserves per player.
inline constexpr size_t PlayerBytes = 1024;

// The start-up sequence: the fu and wild multiplier generator, configuration, reel sets, logger,
// random streams, development controls, router, admin listener, banner, then serving HTTP until
// SIGTERM or SIGINT stop it in order. `args` are the arguments after the program name. Returns the
// exit status: 0 after the stop; 2 for a help request or a bad command line; 1 when the
// configuration cannot be read, the development controls refuse the listen address, the expected
// players do not fit, or a listener cannot be opened (each said on standard error). A fault before
// the logger exists is also written to standard error before it propagates.
int Run(const std::vector<std::string>& args, const StartHooks& hooks = {});

// Main's catch function: logs "服务执行异常" with the fault's text, then raises "服务异常 restart",
// which nothing catches, so the process ends abnormally.
[[noreturn]] void MainCatch(const std::exception_ptr& fault);

}  // namespace kz4
