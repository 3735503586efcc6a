#include "src/KZ4/metrics/admin.h"

#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "lib/utils/envelope.h"
#include "lib/utils/listen.h"
#include "src/KZ4/metrics/metrics.h"

namespace kz4::metrics {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// A scraper that stalls is cut off after this long, so it cannot hold a connection for good.
constexpr std::chrono::seconds exchangeTimeout{10};

// Requests to the admin listener are a path and a few headers; anything larger is refused.
constexpr size_t maxRequestBytes = size_t{16} * 1024;

// Connections kept alive between requests: a scraper and a few health checkers. Past that a
// connection gets one reply and is closed, so it holds no descriptor for long; past the hard
// limit a new connection is closed at once. The limits keep the listener inside the descriptors
// the game server leaves free, so no flood of it can take the game's listener or /healthz away.
constexpr int keptConnections = 16;
constexpr int maxConnections = 32;

http::response<http::string_body> answer(Metrics& m, const http::request<http::string_body>& req) {
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.keep_alive(req.keep_alive());
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    const std::string_view target(req.target().data(), req.target().size());
    const std::string_view path = target.substr(0, target.find('?'));
    const bool get = req.method() == http::verb::get;
    if (get && path == MetricsPath) {
        res.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
        res.body() = m.Scrape();
    } else if (get && path == HealthPath) {
        const bool serving = m.Serving();
        const bool up = serving && m.Healthy();
        res.result(up ? http::status::ok : http::status::service_unavailable);
        res.body() = up ? "ok\n" : serving ? "store unreachable\n" : "not serving\n";
    } else {
        // The game address's 404 text, ended by a line feed like the listener's other texts.
        res.result(http::status::not_found);
        res.body() = std::string(utils::NotFoundText) + "\n";
    }
    res.prepare_payload();
    return res;
}

// The reply to a request that could not be read, or none when there is nobody to answer.
std::optional<http::response<http::string_body>> refusal(const boost::system::error_code& ec) {
    if (ec.category() != make_error_code(http::error::bad_target).category() ||
        ec == http::error::end_of_stream || ec == http::error::partial_message) {
        return std::nullopt;
    }
    const bool tooLarge = ec == http::error::header_limit || ec == http::error::body_limit;
    http::response<http::string_body> res{
        tooLarge ? http::status::request_header_fields_too_large : http::status::bad_request, 11};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.keep_alive(false);
    res.body() = tooLarge ? "431 request too large\n" : "400 bad request\n";
    res.prepare_payload();
    return res;
}

asio::awaitable<void> session(Metrics& m, tcp::socket sock, int& open) {
    const bool keep = open <= keptConnections;
    beast::tcp_stream stream(std::move(sock));
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(maxRequestBytes);
        parser.body_limit(maxRequestBytes);
        stream.expires_after(exchangeTimeout);
        co_await http::async_read(stream, buffer, parser, token);
        if (ec) {
            if (auto res = refusal(ec)) {
                co_await http::async_write(stream, *res, token);
            }
            break;
        }
        auto res = answer(m, parser.get());
        if (!keep) {
            res.keep_alive(false);
        }
        co_await http::async_write(stream, res, token);
        if (ec || !res.keep_alive()) {
            break;
        }
    }
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    --open;
}

asio::awaitable<void> acceptLoop(Metrics& m, tcp::acceptor& acceptor) {
    int open = 0;  // the listener's thread alone counts them
    for (;;) {
        boost::system::error_code ec;
        tcp::socket sock =
            co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            // Out of descriptors or a connection reset before accept: wait a little, go on.
            asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(50));
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        if (open >= maxConnections) {
            sock.close(ec);
            continue;
        }
        ++open;
        asio::co_spawn(acceptor.get_executor(), session(m, std::move(sock), open), asio::detached);
    }
}

}  // namespace

struct AdminListener {
    asio::io_context Ctx{1};
    tcp::acceptor Acceptor{Ctx};
    std::thread Thread;
};

void StopAdmin::operator()(AdminListener* admin) const {
    // The loop ends at once; destroying the context then ends the accept loop's and the
    // sessions' tasks, closing their sockets.
    admin->Ctx.stop();
    if (admin->Thread.joinable()) {
        admin->Thread.join();
    }
    delete admin;
}

utils::Result<Admin> StartAdmin(const std::string& listen, Metrics& m) {
    if (listen.rfind(':') == std::string::npos) {
        return utils::Fail("missing port in address");
    }
    Admin admin(new AdminListener());
    if (const utils::Status opened = utils::OpenListener(admin->Acceptor, listen); !opened) {
        return utils::Fail(opened.Error());
    }
    asio::co_spawn(admin->Ctx, acceptLoop(m, admin->Acceptor), asio::detached);
    admin->Thread = std::thread([ctx = &admin->Ctx] { ctx->run(); });
    return admin;
}

}  // namespace kz4::metrics
