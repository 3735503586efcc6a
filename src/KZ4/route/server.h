#pragma once

#include <functional>
#include <string>

#include "src/KZ4/route/router.h"

namespace kz4::route {

// How connections are served.
enum class ServeMode {
    // Coroutines on a few shared I/O threads: the fast way, for when no log output can hold a
    // request for long.
    Shared,
    // One thread per connection, so a request that waits for a slow log output (Kafka) holds up
    // only its own connection.
    ThreadPerConnection,
};

// Serves HTTP/1.1 on `listen` (host:port; an empty host means all interfaces, an empty port
// port 80). Calls onListening once the listener is open. Does not return while serving; returns
// after printing the error to standard error when the listener cannot be opened.
void Serve(const Router& router,
           const std::string& listen,
           ServeMode mode,
           const std::function<void()>& onListening = {});

}  // namespace kz4::route
