#pragma once

#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "lib/utils/result.h"

namespace utils {

// Opens acceptor listening on listen, host:port: an empty host means every interface (IPv6 and
// IPv4 together, or IPv4 alone on a machine without IPv6), an empty port or an empty address port
// 80, a host in brackets an IPv6 address. Fails when the address is malformed, cannot be resolved,
// or cannot be bound, with the system's message for the fault ("Address already in use"); the
// caller names the address.
Status OpenListener(boost::asio::ip::tcp::acceptor& acceptor, const std::string& listen);

}  // namespace utils
