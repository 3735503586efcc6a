// Servers that keep their players in a shared Redis: players move between servers and outlive a
// restart, and a lost, hanging or corrupt store refuses requests without losing anything.

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pb/auth2/auth2.pb.h"
#include "pb/slot/slot.pb.h"

#include "lib/game/store/store_testing.h"
#include "tests/e2e/harness.h"

namespace {

using game::store::testing::RedisServer;
using kz4::e2e::Client;
using kz4::e2e::Process;
using kz4::e2e::StoreServer;
using kz4::e2e::Tree;

using Headers = std::vector<std::pair<std::string, std::string>>;

Headers login(Client& c) {
    auth2::AuthReq req;
    req.set_gametype("KZ4");
    auth2::AuthRet ret;
    if (!ret.ParseFromString(c.Post("/auth/auth", req.SerializeAsString()).Body) ||
        ret.token().empty()) {
        return {};
    }
    return kz4::e2e::PlayerHeaders(ret.user().uid(), ret.token());
}

template <class Ret, class Req>
Ret post(Client& c, const std::string& route, const Req& req, const Headers& headers) {
    auto r = c.Post("/kz4/slot/" + route, req.SerializeAsString(), headers);
    EXPECT_EQ(r.Status, 200) << route;
    Ret ret;
    EXPECT_TRUE(ret.ParseFromString(r.Body)) << route;
    return ret;
}

slot::SpinRet spin(Client& c, const Headers& h, double bet = 2) {
    slot::SpinReq req;
    req.set_bet(bet);
    return post<slot::SpinRet>(c, "spin", req, h);
}

slot::GetInfoRet info(Client& c, const Headers& h) {
    return post<slot::GetInfoRet>(c, "getInfo", slot::GetInfoReq(), h);
}

std::string uidOf(const Headers& h) {
    for (const auto& [name, value] : h) {
        if (name == "uid") {
            return value;
        }
    }
    return {};
}

TEST(StoreE2E, PlayersMoveBetweenServersAndOutliveARestart) {
    RedisServer redis;
    StoreServer a(redis.Address());
    StoreServer b(redis.Address());
    Client ca(a.Port);
    const Headers player = login(ca);
    ASSERT_FALSE(player.empty());
    EXPECT_EQ(uidOf(player), "100001");

    // Requests alternate between the servers; each sees what the other booked.
    Client cb(b.Port);
    for (int i = 0; i < 20; ++i) {
        Client& c = i % 2 == 0 ? cb : ca;
        const slot::SpinRet ret = spin(c, player);
        ASSERT_EQ(ret.err(), "") << "spin " << i;
        EXPECT_DOUBLE_EQ(info(i % 2 == 0 ? ca : cb, player).balance(), ret.balance())
            << "spin " << i;
    }
    // Two purchased series wait; a purchase is refused while a free game runs, so any free game
    // the spins opened is played out first (choice 1).
    slot::BuyFreeReq buy;
    buy.set_bet(2);
    buy.set_count(2);
    buy.set_buybonus(20);
    slot::PlayerSelectReq choose;
    choose.set_select(1);
    bool bought = false;
    for (int i = 0; i < 100 && !bought; ++i) {
        post<slot::PlayerSelectRet>(i % 2 == 0 ? ca : cb, "playerSelect", choose, player);
        bought = post<slot::BuyFreeRet>(i % 2 == 0 ? cb : ca, "buyFree", buy, player).count() == 2;
        if (!bought) {
            ASSERT_EQ(spin(ca, player).err(), "");
        }
    }
    ASSERT_TRUE(bought);
    const double balance = info(cb, player).balance();

    // A deploy restarts both servers; the player is where they left it, on either of them.
    a.Stop();
    b.Stop();
    a.Start();
    b.Start();
    Client again(b.Port);
    const slot::GetInfoRet after = info(again, player);
    EXPECT_EQ(after.uid(), uidOf(player));  // the token still opens the record
    EXPECT_DOUBLE_EQ(after.balance(), balance);
    slot::BuyFreeReq count;
    count.set_bet(2);
    count.set_count(0);
    count.set_buybonus(20);
    EXPECT_EQ(post<slot::BuyFreeRet>(again, "buyFree", count, player).count(), 2);
    // The purchase is played at its bet, on the other server.
    Client ca2(a.Port);
    EXPECT_EQ(spin(ca2, player).err(), "");
    EXPECT_EQ(post<slot::BuyFreeRet>(again, "buyFree", count, player).count(), 1);

    // Uids go on from the store's counter, whichever server logs in.
    EXPECT_EQ(uidOf(login(again)), "100002");
    EXPECT_EQ(uidOf(login(ca2)), "100003");
}

// The admin listener's reply to GET path: status and body.
std::pair<int, std::string> admin(int port, const std::string& path) {
    Client c(port);
    auto r = c.Send("GET", path, "");
    return {r.Status, r.Body};
}

TEST(StoreE2E, AHangingStoreRefusesWithoutBookingAndIsFoundAgain) {
    RedisServer redis;
    StoreServer s(redis.Address(), "    TimeoutMs: 100\n", "", true);
    Client c(s.Port);
    const Headers player = login(c);
    ASSERT_FALSE(player.empty());
    const slot::SpinRet first = spin(c, player);
    ASSERT_EQ(first.err(), "");
    EXPECT_EQ(admin(s.AdminPort, "/healthz").first, 200);

    redis.Pause();
    EXPECT_EQ(spin(c, player).err(), "server.busy");
    EXPECT_EQ(c.Post("/kz4/slot/getInfo", "", player).Body, "");
    EXPECT_EQ(c.Post("/auth/auth", "").Body, "");
    const auto health = admin(s.AdminPort, "/healthz");
    EXPECT_EQ(health.first, 503);
    EXPECT_EQ(health.second, "store unreachable\n");
    const auto scraped = admin(s.AdminPort, "/metrics");
    EXPECT_EQ(scraped.first, 200);
    EXPECT_NE(scraped.second.find("kz4_store_up 0"), std::string::npos);
    EXPECT_NE(scraped.second.find(R"(kz4_store_commands_total{command="fetch",outcome="error"})"),
              std::string::npos);

    redis.Resume();
    const slot::SpinRet next = spin(c, player);
    ASSERT_EQ(next.err(), "");
    // Nothing the refused spin drew was booked: the balance moves from the first spin's.
    EXPECT_DOUBLE_EQ(info(c, player).balance(), next.balance());
    const double win = next.balance() - first.balance() + 2;
    EXPECT_GE(win, 0);
    EXPECT_EQ(admin(s.AdminPort, "/healthz").first, 200);

    // A graceful stop still ends a server whose store hangs.
    redis.Pause();
    EXPECT_EQ(spin(c, player).err(), "server.busy");
    s.Stop();
    redis.Resume();
    const std::string log = s.tree.ReadFile("stdout.log");
    EXPECT_NE(log.find("store fetch: redis " + redis.Address() + ": no answer within 100 ms"),
              std::string::npos)
        << log;
}

// The player limit counts the store's players, whichever server created them; players already
// there play on.
TEST(StoreE2E, ThePlayerLimitCountsEveryServersPlayers) {
    RedisServer redis;
    StoreServer a(redis.Address(), "", "    MaxPlayers: 2\n");
    StoreServer b(redis.Address(), "", "    MaxPlayers: 2\n");
    Client ca(a.Port);
    Client cb(b.Port);
    const Headers first = login(ca);
    const Headers second = login(cb);
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    EXPECT_TRUE(login(ca).empty());
    EXPECT_TRUE(login(cb).empty());
    EXPECT_NE(a.tree.ReadFile("stdout.log").find("player limit reached"), std::string::npos);
    EXPECT_EQ(spin(cb, first).err(), "");
    EXPECT_EQ(spin(ca, second).err(), "");
}

TEST(StoreE2E, AStoreDownAtStartEndsTheStartNamingIt) {
    std::string address;
    {
        RedisServer gone;
        address = gone.Address();
    }
    Tree tree;
    const int port = kz4::e2e::FreePort();
    tree.WriteConfig(kz4::e2e::ConfigYaml(port) + "  Store:\n    Redis: " + address + "\n");
    tree.WriteReels();
    Process server(tree, {});
    const int status = server.WaitExit();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(tree.ReadFile("stderr.log"), "store redis " + address + ": Connection refused\n");
}

TEST(StoreE2E, ARecordThatDoesNotDecodeIsRefusedAndKept) {
    RedisServer redis;
    StoreServer s(redis.Address());
    Client c(s.Port);
    const Headers player = login(c);
    ASSERT_FALSE(player.empty());
    const std::string key = "kz4:KZ4:{" + uidOf(player) + "}";
    ASSERT_EQ(redis.Command({"HGET", key, "balance"}), "100000");
    redis.Command({"HSET", key, "balance", "plenty"});

    EXPECT_EQ(spin(c, player).err(), "server.busy");
    EXPECT_EQ(c.Post("/kz4/slot/getInfo", "", player).Body, "");
    EXPECT_EQ(redis.Command({"HGET", key, "balance"}), "plenty");
    EXPECT_NE(
        s.tree.ReadFile("stdout.log")
            .find("stored record does not decode: " + key + ": field balance is not a number"),
        std::string::npos);
}

}  // namespace
