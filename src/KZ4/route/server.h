#pragma once

#include <functional>
#include <string>

#include "src/KZ4/route/router.h"

namespace kz4::route {

// Serves HTTP/1.1 on `listen` (host:port; an empty host means all interfaces, an empty port
// port 80) with one thread per client connection, so that a request blocked on a slow log
// output holds up only its own connection. Calls onListening once the listener is open. Does not
// return while serving; returns after printing the error to standard error when the listener
// cannot be opened.
void Serve(const Router& router,
           const std::string& listen,
           const std::function<void()>& onListening = {});

}  // namespace kz4::route
