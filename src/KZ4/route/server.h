#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "conf/conf.h"
#include "src/KZ4/route/router.h"

namespace kz4::route {

// How Serve serves. Every connection is a coroutine on a few I/O threads.
struct ServeOptions {
    std::string Listen;  // host:port; an empty host means all interfaces, an empty port 80
    // A request's header must arrive whole within HeaderTimeout of its first byte, its body within
    // BodyTimeout of the header's end; a keep-alive connection may wait IdleTimeout for its next
    // request, and a peer has as long to take a reply. A connection past its limit is closed.
    std::chrono::milliseconds HeaderTimeout{20000};
    std::chrono::milliseconds BodyTimeout{30000};
    std::chrono::milliseconds IdleTimeout{60000};
    // At this many open connections the listener pauses (a warning is logged) until one closes.
    // 0: the process's file limit less a reserve for log files and other descriptors.
    int64_t MaxConnections = 0;
    // When > 0, requests are handled on a pool of this many threads instead of the I/O threads:
    // for log outputs that may hold a logging request (Kafka), which then holds a pool thread
    // and never an I/O thread.
    int64_t HandlerThreads = 0;
    // Threads running the connections' coroutines; 0: one per two cores, at least one.
    int64_t IoThreads = 0;
    // On SIGTERM or SIGINT, requests in flight get this long to finish.
    std::chrono::milliseconds StopGrace{5000};
};

// The options of the configuration's server section (0 means the default); logMayWait says that
// a log output may hold a logging request (Kafka enabled): handling then runs on LogPool threads
// (16 when 0).
ServeOptions OptionsFromConfig(const conf::ServerSection& server, bool logMayWait);

// Serves HTTP/1.1 until SIGTERM or SIGINT (handlers installed here, whatever the inherited
// disposition). Calls onListening once the listener is open. On a signal: stops accepting,
// closes idle connections, lets requests in flight finish within StopGrace (their replies close
// the connection), then returns true. Returns false after printing the error to standard error
// when the listener cannot be opened.
//
// Malformed requests get a short text reply and the connection is closed: 400, 431 for header
// fields too large or too many, 414 for a target too long, 505 for a version other than 1.x.
bool Serve(const Router& router,
           const ServeOptions& opts,
           const std::function<void()>& onListening = {});

}  // namespace kz4::route
