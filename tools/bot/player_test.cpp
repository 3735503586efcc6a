#include "tools/bot/player.h"

#include <atomic>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <utility>  // std::exchange, which Boost 1.74's awaitable uses without including it
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

using tools::bot::ServerFor;

TEST(ServerFor, EachPlayerTakesTheServersInTurn) {
    // Player 1 of three servers: its login on server 1, then 2, 0, 1.
    EXPECT_EQ(ServerFor(1, 0, 3), 1u);
    EXPECT_EQ(ServerFor(1, 1, 3), 2u);
    EXPECT_EQ(ServerFor(1, 2, 3), 0u);
    EXPECT_EQ(ServerFor(1, 3, 3), 1u);

    for (const uint64_t request : {uint64_t{0}, uint64_t{1}, uint64_t{1} << 40}) {
        EXPECT_EQ(ServerFor(5, request, 1), 0u) << request;
    }
    for (const size_t servers : {2u, 3u, 5u}) {
        for (int player = 0; player < 7; ++player) {
            // The first logins spread over the servers.
            EXPECT_EQ(ServerFor(player, 0, servers), static_cast<size_t>(player) % servers);
            std::vector<int> share(servers, 0);
            for (uint64_t k = 0; k < 4 * servers; ++k) {
                const size_t server = ServerFor(player, k, servers);
                ASSERT_LT(server, servers);
                if (k > 0) {
                    EXPECT_NE(server, ServerFor(player, k - 1, servers))
                        << "player " << player << " request " << k << " of " << servers;
                }
                share[server] += 1;
            }
            EXPECT_EQ(share, std::vector<int>(servers, 4)) << "player " << player;
        }
    }
}

// A loopback port that refuses connections while it lives: bound, never listening.
struct RefusingPort {
    boost::asio::io_context Io;
    boost::asio::ip::tcp::socket Socket{Io};
    std::string Url;

    RefusingPort() {
        Socket.open(boost::asio::ip::tcp::v4());
        Socket.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
        Url = "http://127.0.0.1:" + std::to_string(Socket.local_endpoint().port());
    }
};

tools::bot::Server server(const RefusingPort& port) {
    return {port.Url, "127.0.0.1", port.Url.substr(port.Url.rfind(':') + 1)};
}

// One player's login, alone: the run ends at its first error.
tools::bot::Stats oneLogin(const std::vector<tools::bot::Server>& servers, int players = 1) {
    tools::bot::Options opt;
    opt.Servers = servers;
    opt.Players = players;
    opt.Rounds = 1;
    tools::bot::Progress progress;
    double seconds = 0;
    return tools::bot::Run(opt, progress, seconds);
}

uint64_t errors(const tools::bot::Stats& s, const std::string& kind) {
    const auto it = s.Errors.find(kind);
    return it == s.Errors.end() ? 0 : it->second;
}

TEST(BotRun, ARefusedConnectionFailsOverAndIsAnErrorWhenEveryServerRefuses) {
    const RefusingPort a;
    const RefusingPort b;
    tools::bot::Stats s = oneLogin({server(a), server(b)}, 2);
    EXPECT_EQ(s.Errors.size(), 1u);
    EXPECT_EQ(errors(s, "connect"), 2u);
    EXPECT_EQ(s.Failovers, 2u);
    EXPECT_EQ(s.Sessions, 0u);
    ASSERT_EQ(s.Examples.size(), 2u);
    // Player 0 logs in on the first server, player 1 on the second, each failing over to the
    // other; the order of the examples is the players'.
    EXPECT_TRUE(std::regex_match(
        s.Examples[0], std::regex("uid : connect: " + a.Url + "/auth/auth: [^,]+, then " + b.Url +
                                  "/auth/auth: [^,]+")))
        << s.Examples[0];
    EXPECT_TRUE(std::regex_match(
        s.Examples[1], std::regex("uid : connect: " + b.Url + "/auth/auth: [^,]+, then " + a.Url +
                                  "/auth/auth: [^,]+")))
        << s.Examples[1];

    // One server: no failover, and the route alone, as the report's first line names the url.
    s = oneLogin({server(a)});
    EXPECT_EQ(errors(s, "connect"), 1u);
    EXPECT_EQ(s.Failovers, 0u);
    ASSERT_EQ(s.Examples.size(), 1u);
    EXPECT_EQ(s.Examples[0].rfind("uid : connect: /auth/auth: ", 0), 0u) << s.Examples[0];
}

// A loopback server that reads each request whole, writes Reply (nothing when empty) and closes
// the connection; it counts the requests it read.
struct ScriptedServer {
    asio::io_context Io;
    tcp::acceptor Acceptor{Io, {asio::ip::make_address("127.0.0.1"), 0}};
    std::string Reply;
    std::atomic<int> Requests{0};
    std::thread Thread;

    explicit ScriptedServer(std::string reply) : Reply(std::move(reply)) {
        asio::co_spawn(Io, serve(), asio::detached);
        Thread = std::thread([this] { Io.run(); });
    }

    ~ScriptedServer() {
        Io.stop();
        Thread.join();
    }

    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    tools::bot::Server Target() const {
        const std::string port = std::to_string(Acceptor.local_endpoint().port());
        return {"http://127.0.0.1:" + port, "127.0.0.1", port};
    }

    asio::awaitable<void> serve() {
        for (;;) {
            tcp::socket sock = co_await Acceptor.async_accept(asio::use_awaitable);
            boost::system::error_code ec;
            beast::flat_buffer buffer;
            http::request<http::string_body> req;
            co_await http::async_read(sock, buffer, req,
                                      asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                continue;
            }
            Requests.fetch_add(1);
            co_await asio::async_write(sock, asio::buffer(Reply),
                                       asio::redirect_error(asio::use_awaitable, ec));
            sock.shutdown(tcp::socket::shutdown_both, ec);
        }
    }
};

// A request goes on to the next server only when no byte of its reply arrived: a reply that
// broke off may have been booked, so it stays an error where it happened.
TEST(BotRun, OnlyARequestLeftUnansweredGoesToTheNextServer) {
    const std::string nothing;
    const std::string broken = "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nabc";
    const std::string empty = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

    struct Case {
        const char* Name;
        std::vector<std::string> Replies;  // each server's
        std::vector<int> Requests;         // each server read
        uint64_t Failovers;
        const char* Error;  // its kind
        const char* Why;    // in its example
    };

    const std::vector<Case> cases = {
        {"one server closes before replying", {nothing}, {1}, 0, "read", "end of stream"},
        {"both close before replying", {nothing, nothing}, {1, 1}, 1, "read", ", then "},
        {"the first reply breaks off", {broken, nothing}, {1, 0}, 0, "read", "partial message"},
        // The second server's reply is taken: an empty login reply, which has no token.
        {"the second replies", {nothing, empty}, {1, 1}, 1, "login", "no uid or token"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<std::unique_ptr<ScriptedServer>> servers;
        std::vector<tools::bot::Server> targets;
        for (const std::string& reply : c.Replies) {
            servers.push_back(std::make_unique<ScriptedServer>(reply));
            targets.push_back(servers.back()->Target());
        }
        const tools::bot::Stats s = oneLogin(targets);
        for (size_t i = 0; i < servers.size(); ++i) {
            EXPECT_EQ(servers[i]->Requests.load(), c.Requests[i]) << "server " << i;
        }
        EXPECT_EQ(s.Failovers, c.Failovers);
        EXPECT_EQ(s.Errors.size(), 1u);
        EXPECT_EQ(errors(s, c.Error), 1u);
        ASSERT_EQ(s.Examples.size(), 1u);
        EXPECT_NE(s.Examples[0].find(c.Why), std::string::npos) << s.Examples[0];
    }
}

}  // namespace
