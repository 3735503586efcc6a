#pragma once

#include <exception>
#include <string>
#include <vector>

namespace kz4 {

// The start-up sequence: the fu and wild multiplier generator, configuration, reel sets, logger,
// random streams, router, banner, then serving HTTP until the process ends. `args` are the
// arguments after the program name. Returns the exit status when serving ends: 1, since that
// happens only when the listener cannot be opened. A fault before the logger exists is also
// written to standard error before it propagates.
int Run(const std::vector<std::string>& args);

// Main's catch function: logs "服务执行异常" with the fault's text, then raises "服务异常 restart",
// which nothing catches, so the process ends abnormally.
[[noreturn]] void MainCatch(const std::exception_ptr& fault);

}  // namespace kz4
