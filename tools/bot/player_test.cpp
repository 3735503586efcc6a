#include "tools/bot/player.h"

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

namespace {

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

// Each player's login meets a refused connection; the examples say where.
std::vector<std::string> refusedLogins(const std::vector<tools::bot::Server>& servers,
                                       int players) {
    tools::bot::Options opt;
    opt.Servers = servers;
    opt.Players = players;
    opt.Rounds = 1;
    tools::bot::Progress progress;
    double seconds = 0;
    const tools::bot::Stats s = tools::bot::Run(opt, progress, seconds);
    EXPECT_EQ(s.Errors.size(), 1u);
    EXPECT_EQ(s.Errors.count("connect") > 0 ? s.Errors.at("connect") : 0,
              static_cast<uint64_t>(players));
    EXPECT_EQ(s.Sessions, 0u);
    return s.Examples;
}

TEST(BotRun, RefusedConnectionNamesItsUrlWhenThereAreSeveral) {
    const RefusingPort a;
    const RefusingPort b;
    std::vector<std::string> examples = refusedLogins({server(a), server(b)}, 2);
    ASSERT_EQ(examples.size(), 2u);
    // Player 0 logs in on the first server, player 1 on the second; the order of the examples
    // is the players'.
    EXPECT_EQ(examples[0].rfind("uid : connect: " + a.Url + "/auth/auth: ", 0), 0u) << examples[0];
    EXPECT_EQ(examples[1].rfind("uid : connect: " + b.Url + "/auth/auth: ", 0), 0u) << examples[1];

    // One server: the route alone, as the report's first line names the url.
    examples = refusedLogins({server(a)}, 1);
    ASSERT_EQ(examples.size(), 1u);
    EXPECT_EQ(examples[0].rfind("uid : connect: /auth/auth: ", 0), 0u) << examples[0];
}

}  // namespace
