#include "lib/utils/listen.h"

#include <string>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/system/error_code.hpp>

namespace utils {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

bool splitListen(const std::string& listen, std::string& host, std::string& port) {
    auto colon = listen.rfind(':');
    if (colon == std::string::npos) {
        return false;
    }
    host = listen.substr(0, colon);
    port = listen.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    if (port.empty()) {
        port = "80";
    }
    return true;
}

// Whether port is a port number: decimal digits of a value up to 65535. The resolver would take
// a larger number and bind it modulo 65536, so "99999" would quietly listen on 34463.
bool validPort(const std::string& port) {
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    return std::stoi(port) <= 65535;
}

}  // namespace

Status OpenListener(tcp::acceptor& acceptor, const std::string& listen) {
    std::string host;
    std::string port;
    const std::string addr = listen.empty() ? std::string(":80") : listen;
    boost::system::error_code ec;
    if (!splitListen(addr, host, port)) {
        ec = asio::error::invalid_argument;
        return Fail(ec.message());
    }
    if (!validPort(port)) {
        return Fail("invalid port " + port);
    }
    tcp::endpoint endpoint;
    if (host.empty()) {
        endpoint = tcp::endpoint(tcp::v6(), 0);
    }
    asio::io_context resolveCtx;
    tcp::resolver resolver(resolveCtx);
    auto results = resolver.resolve(host.empty() ? std::string("::") : host, port,
                                    tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) {
        if (!ec) {
            ec = asio::error::host_not_found;
        }
        return Fail(ec.message());
    }
    endpoint = results.begin()->endpoint();
    acceptor.open(endpoint.protocol(), ec);
    if (ec && host.empty()) {
        // No IPv6 on this machine: all IPv4 interfaces instead.
        endpoint = tcp::endpoint(tcp::v4(), endpoint.port());
        acceptor.open(endpoint.protocol(), ec);
    }
    if (ec) {
        return Fail(ec.message());
    }
    // A fault setting an option is not reported on its own: the bind that follows decides.
    if (endpoint.protocol() == tcp::v6() && host.empty()) {
        acceptor.set_option(asio::ip::v6_only(false), ec);
    }
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    acceptor.bind(endpoint, ec);
    if (ec) {
        return Fail(ec.message());
    }
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        return Fail(ec.message());
    }
    return OkStatus();
}

}  // namespace utils
