#include "src/KZ4/route/server.h"

#include <array>
#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <sys/socket.h>
#include <sys/time.h>

#include "lib/qel-server-core/core/flog/flog.h"

namespace kz4::route {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

std::atomic<int64_t> nextConnectionId{0};

std::string remoteText(const tcp::socket& sock) {
    boost::system::error_code ec;
    auto ep = sock.remote_endpoint(ec);
    if (ec) {
        return {};
    }
    return ep.address().to_string();
}

// Closes a connection whose peer may still be sending (a body over the limit): stop sending,
// then read and drop what arrives for a short while, so the peer can finish its write and read
// the reply instead of meeting a reset.
void lingeringClose(tcp::socket& sock) {
    boost::system::error_code ec;
    sock.shutdown(tcp::socket::shutdown_send, ec);
    const timeval wait{0, 200 * 1000};
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    std::array<char, 64 * 1024> drop;
    size_t dropped = 0;
    while (!ec && dropped < 16 * utils::MaxBodyBytes &&
           std::chrono::steady_clock::now() < deadline) {
        dropped += sock.read_some(asio::buffer(drop), ec);
    }
}

// Serves one connection until the peer closes it or a reply asks to close.
void session(tcp::socket sock, const Router& router) {
    core::flog::SetGoId(++nextConnectionId);
    boost::system::error_code ec;
    sock.set_option(tcp::no_delay(true), ec);
    const std::string remote = remoteText(sock);
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(utils::MaxBodyBytes);
        http::read_header(sock, buffer, parser, ec);
        if (!ec && !parser.is_done()) {
            // A client that asks before sending its body (curl does for larger bodies) is told
            // to go on at once instead of waiting out its own time-out.
            if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
                http::response<http::empty_body> goOn{http::status::continue_, 11};
                http::write(sock, goOn, ec);
            }
            if (!ec) {
                http::read(sock, buffer, parser, ec);
            }
        }
        utils::Request r;
        bool closeAfter = false;
        if (ec) {
            // Without a whole header there is no request to answer. A declared length over the
            // limit is refused right after the header, before the parser counts it as done.
            if (!parser.is_header_done() && ec != http::error::body_limit) {
                break;
            }
            r.ReadError =
                ec == http::error::body_limit ? "http: request body too large" : ec.message();
            closeAfter = true;
        }
        auto& req = parser.get();
        r.Method = std::string(req.method_string());
        r.Target = std::string(req.target());
        r.Path = r.Target.substr(0, r.Target.find('?'));
        r.Headers.Fields.reserve(8);
        for (const auto& f : req) {
            r.Headers.Fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
        }
        if (r.ReadError.empty()) {
            r.Body = std::move(req.body());
        }
        r.RemoteAddr = remote;

        utils::Response w = Dispatch(router, r);

        http::response<http::string_body> res{static_cast<http::status>(w.Status), req.version()};
        if (!w.ContentType.empty()) {
            res.set(http::field::content_type, w.ContentType);
        }
        if (!w.Location.empty()) {
            res.set(http::field::location, w.Location);
        }
        res.keep_alive(!closeAfter && req.keep_alive());
        res.body() = std::move(w.Body);
        res.prepare_payload();
        http::write(sock, res, ec);
        if (!ec && closeAfter) {
            lingeringClose(sock);
            return;
        }
        if (ec || !res.keep_alive()) {
            break;
        }
    }
    sock.shutdown(tcp::socket::shutdown_both, ec);
}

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

bool openAcceptor(tcp::acceptor& acceptor,
                  const std::string& listen,
                  boost::system::error_code& ec) {
    std::string host;
    std::string port;
    const std::string addr = listen.empty() ? std::string(":80") : listen;
    if (!splitListen(addr, host, port)) {
        ec = asio::error::invalid_argument;
        return false;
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
        return false;
    }
    endpoint = results.begin()->endpoint();
    acceptor.open(endpoint.protocol(), ec);
    if (ec && host.empty()) {
        // No IPv6 on this machine: all IPv4 interfaces instead.
        endpoint = tcp::endpoint(tcp::v4(), endpoint.port());
        acceptor.open(endpoint.protocol(), ec);
    }
    if (ec) {
        return false;
    }
    if (endpoint.protocol() == tcp::v6() && host.empty()) {
        acceptor.set_option(asio::ip::v6_only(false), ec);
    }
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    acceptor.bind(endpoint, ec);
    if (ec) {
        return false;
    }
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    return !ec;
}

}  // namespace

void Serve(const Router& router,
           const std::string& listen,
           const std::function<void()>& onListening) {
    asio::io_context ctx;
    tcp::acceptor acceptor(ctx);
    boost::system::error_code ec;
    if (!openAcceptor(acceptor, listen, ec)) {
        std::cerr << "listen tcp " << listen << ": " << ec.message() << std::endl;
        return;
    }
    if (onListening) {
        onListening();
    }
    for (;;) {
        tcp::socket sock(ctx);
        acceptor.accept(sock, ec);
        if (ec) {
            // Out of descriptors or a connection reset before accept: wait a little, go on.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        std::thread(session, std::move(sock), std::cref(router)).detach();
    }
}

}  // namespace kz4::route
