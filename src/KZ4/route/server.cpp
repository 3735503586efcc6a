#include "src/KZ4/route/server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <sys/socket.h>
#include <sys/time.h>

#include "lib/qel-server-core/core/flog/flog.h"
#include "src/KZ4/metrics/metrics.h"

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

// The request record of a parsed message. readError is the read's failure, if any: the header
// was read but the body was not.
utils::Request toRequest(http::request_parser<http::string_body>& parser,
                         const boost::system::error_code& readError,
                         const std::string& remote) {
    utils::Request r;
    if (readError) {
        r.ReadError = readError == http::error::body_limit ? "http: request body too large"
                                                           : readError.message();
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
    return r;
}

http::response<http::string_body> toResponse(utils::Response& w, unsigned version, bool keepAlive) {
    http::response<http::string_body> res{static_cast<http::status>(w.Status), version};
    if (!w.ContentType.empty()) {
        res.set(http::field::content_type, w.ContentType);
    }
    if (!w.Location.empty()) {
        res.set(http::field::location, w.Location);
    }
    res.keep_alive(keepAlive);
    res.body() = std::move(w.Body);
    res.prepare_payload();
    return res;
}

// Whether a failed read still left a request to answer: without a whole header there is none. A
// declared length over the limit is refused right after the header, before the parser counts the
// header as done.
bool answerable(const http::request_parser<http::string_body>& parser,
                const boost::system::error_code& ec) {
    return !ec || parser.is_header_done() || ec == http::error::body_limit;
}

// A client that asks before sending its body (curl does for larger bodies) is told to go on at
// once instead of waiting out its own time-out.
bool wantsContinue(const http::request_parser<http::string_body>& parser) {
    return !parser.is_done() && beast::iequals(parser.get()[http::field::expect], "100-continue");
}

// Serves one connection on its own thread until the peer closes it or a reply asks to close.
void session(tcp::socket sock, const Router& router) {
    const metrics::ConnectionScope counted;  // the open-connections gauge
    core::flog::SetGoId(++nextConnectionId);
    boost::system::error_code ec;
    sock.set_option(tcp::no_delay(true), ec);
    const std::string remote = remoteText(sock);
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(utils::MaxBodyBytes);
        http::read_header(sock, buffer, parser, ec);
        if (!ec && wantsContinue(parser)) {
            http::response<http::empty_body> goOn{http::status::continue_, 11};
            http::write(sock, goOn, ec);
        }
        if (!ec && !parser.is_done()) {
            http::read(sock, buffer, parser, ec);
        }
        if (!answerable(parser, ec)) {
            break;
        }
        const bool closeAfter = static_cast<bool>(ec);
        utils::Request r = toRequest(parser, ec, remote);
        utils::Response w = Dispatch(router, r);
        if (w.Drop) {
            break;
        }
        if (w.Delay.count() > 0) {
            std::this_thread::sleep_for(w.Delay);
        }
        auto res = toResponse(w, parser.get().version(), !closeAfter && parser.get().keep_alive());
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

// The same conversation as a coroutine on the shared I/O threads. The connection's id is set
// again before each request, since the coroutine may resume on any of those threads.
asio::awaitable<void> asyncSession(tcp::socket sock, const Router& router, int64_t id) {
    const metrics::ConnectionScope counted;  // the open-connections gauge
    boost::system::error_code ec;
    sock.set_option(tcp::no_delay(true), ec);
    const std::string remote = remoteText(sock);
    beast::flat_buffer buffer;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(utils::MaxBodyBytes);
        co_await http::async_read_header(sock, buffer, parser, token);
        if (!ec && wantsContinue(parser)) {
            http::response<http::empty_body> goOn{http::status::continue_, 11};
            co_await http::async_write(sock, goOn, token);
        }
        if (!ec && !parser.is_done()) {
            co_await http::async_read(sock, buffer, parser, token);
        }
        if (!answerable(parser, ec)) {
            break;
        }
        const bool closeAfter = static_cast<bool>(ec);
        core::flog::SetGoId(id);
        utils::Request r = toRequest(parser, ec, remote);
        utils::Response w = Dispatch(router, r);
        if (w.Drop) {
            break;
        }
        if (w.Delay.count() > 0) {
            asio::steady_timer delay(sock.get_executor(), w.Delay);
            co_await delay.async_wait(token);
        }
        auto res = toResponse(w, parser.get().version(), !closeAfter && parser.get().keep_alive());
        co_await http::async_write(sock, res, token);
        if (!ec && closeAfter) {
            // The drain waits up to half a second; it runs on a thread of its own so the shared
            // I/O threads go on serving.
            std::thread([s = std::move(sock)]() mutable { lingeringClose(s); }).detach();
            co_return;
        }
        if (ec || !res.keep_alive()) {
            break;
        }
    }
    sock.shutdown(tcp::socket::shutdown_both, ec);
}

// Accepts connections and hands them round the I/O threads' contexts: each context is run by one
// thread, so a connection's work never contends for a scheduler with other threads.
asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor,
                                 const Router& router,
                                 const std::vector<asio::io_context*>& workers) {
    size_t next = 0;
    for (;;) {
        asio::io_context& worker = *workers[next++ % workers.size()];
        boost::system::error_code ec;
        tcp::socket sock =
            co_await acceptor.async_accept(worker, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            // Out of descriptors or a connection reset before accept: wait a little, go on.
            asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(5));
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        asio::co_spawn(worker, asyncSession(std::move(sock), router, ++nextConnectionId),
                       asio::detached);
    }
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
           ServeMode mode,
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
    if (mode == ServeMode::ThreadPerConnection) {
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
    // One context per I/O thread, each run by that thread alone; the listener's context is the
    // first. A development server shares its machine with the game clients and load tools that
    // talk to it, so it takes half the cores: on two cores one thread serves more requests than
    // two that fight the clients for the processors.
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency() / 2);
    std::vector<std::unique_ptr<asio::io_context>> extra;
    std::vector<asio::io_context*> workers = {&ctx};
    for (unsigned i = 1; i < threads; ++i) {
        workers.push_back(extra.emplace_back(std::make_unique<asio::io_context>(1)).get());
    }
    std::vector<std::thread> pool;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    for (auto& w : extra) {
        guards.push_back(asio::make_work_guard(*w));
        pool.emplace_back([w = w.get()] { w->run(); });
    }
    asio::co_spawn(ctx, acceptLoop(acceptor, router, workers), asio::detached);
    ctx.run();
    for (auto& t : pool) {
        t.join();
    }
}

}  // namespace kz4::route
