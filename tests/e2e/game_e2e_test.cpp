#include <chrono>
#include <cmath>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pb/auth2/auth2.pb.h"
#include "pb/slot/slot.pb.h"

#include "lib/utils/utils.h"
#include "tests/e2e/harness.h"

namespace {

using kz4::e2e::Client;
using kz4::e2e::Process;
using kz4::e2e::Tree;

// A reel set that triggers often: the scatter stands in every window of columns 1 and 2 and in
// half of the windows of column 0. Free sets show no scatter and no wild, so a feature is never
// retriggered and the multiplier never drawn.
std::string triggeringReels() {
    const std::string base = "[[13,1,2,3,4,5],[13,6,8],[13,9,10],[1,2,3,4,5,6],[8,9,10,11,1,2]]";
    const std::string baseWeight = "[[1,1,1,1,1,1],[1,1,1],[1,1,1],[1,1,1,1,1,1],[1,1,1,1,1,1]]";
    const std::string free = "[[3,3,4,5],[3,6,7,8],[3,9,10,11],[1,2,3,4],[5,6,7,8]]";
    const std::string freeWeight = "[[1,1,1,1],[1,1,1,1],[1,1,1,1],[1,1,1,1],[1,1,1,1]]";
    std::string s = "{\"reel\":" + base + ",\"reelWeight\":" + baseWeight;
    for (int k = 1; k <= 5; ++k) {
        s += ",\"reelFree" + std::to_string(k) + "\":" + free;
        s += ",\"reelFreeWeight" + std::to_string(k) + "\":" + freeWeight;
    }
    s += ",\"freeGameMulPro\":{\"1\":{\"2\":1},\"2\":{\"2\":1},\"3\":{\"3\":1},\"4\":{\"5\":1},"
         "\"5\":{\"8\":1}},\"fuMulPro\":{\"1\":1},\"Weight\":1}";
    return s;
}

class GameE2E : public testing::Test {
protected:
    static void SetUpTestSuite() {
        tree = new Tree();
        port = kz4::e2e::FreePort();
        tree->WriteConfig(kz4::e2e::ConfigYaml(port, "info"));
        const auto reels = tree->Root / "fixture.json";
        std::ofstream(reels) << triggeringReels();
        tree->WriteReels(reels);
        server = new Process(*tree, {});
        ASSERT_TRUE(server->WaitListening(port)) << tree->ReadFile("stderr.log");
    }

    static void TearDownTestSuite() {
        delete server;
        delete tree;
    }

    template <class Ret, class Req>
    Ret call(Client& c, const std::string& route, const Req& req) {
        auto r = c.Post("/kz4/slot/" + route, req.SerializeAsString(),
                        kz4::e2e::PlayerHeaders(uid, token));
        EXPECT_EQ(r.Status, 200) << route;
        Ret ret;
        EXPECT_TRUE(ret.ParseFromString(r.Body)) << route;
        return ret;
    }

    void login(Client& c) {
        auth2::AuthReq req;
        req.set_gametype("KZ4");
        auto r = c.Post("/auth/auth", req.SerializeAsString());
        ASSERT_EQ(r.Status, 200);
        auth2::AuthRet ret;
        ASSERT_TRUE(ret.ParseFromString(r.Body));
        uid = ret.user().uid();
        token = ret.token();
    }

    static Tree* tree;
    static Process* server;
    static int port;
    std::string uid, token;
};

Tree* GameE2E::tree = nullptr;
Process* GameE2E::server = nullptr;
int GameE2E::port = 0;

// Declared first: the server's first logins.
TEST_F(GameE2E, LoginIssuesSequentialIdsAndOpaqueTokens) {
    Client c(port);
    std::string tokens[2];
    for (int i = 0; i < 2; ++i) {
        auth2::AuthReq req;
        req.set_gametype("KZ4");
        req.set_uid("ignored");
        req.set_password("ignored");
        auto r = c.Post("/auth/auth", req.SerializeAsString());
        ASSERT_EQ(r.Status, 200);
        EXPECT_EQ(r.Headers["content-type"], "application/x-protobuf");
        auth2::AuthRet ret;
        ASSERT_TRUE(ret.ParseFromString(r.Body));
        const std::string wantUid = i == 0 ? "100001" : "100002";
        EXPECT_EQ(ret.user().uid(), wantUid);
        tokens[i] = ret.token();
        EXPECT_TRUE(std::regex_match(tokens[i], std::regex("[0-9a-v]{26}"))) << tokens[i];
        // Only user.uid, user.gametype and token are on the wire, in field order.
        const std::string user = "\x0a\x06" + wantUid + "\x32\x03KZ4";
        const std::string want =
            "\x0a" + std::string(1, static_cast<char>(user.size())) + user + "\x12\x1a" + tokens[i];
        EXPECT_EQ(r.Body, want);
    }
    EXPECT_NE(tokens[0], tokens[1]);

    // The token opens the player's record; the record holds the starting credit.
    uid = "100001";
    token = tokens[0];
    auto info = call<slot::GetInfoRet>(c, "getInfo", slot::GetInfoReq());
    EXPECT_EQ(info.uid(), "100001");
    EXPECT_EQ(info.balance(), 100000);
    token = tokens[1];
    EXPECT_EQ(call<slot::GetInfoRet>(c, "getInfo", slot::GetInfoReq()).ByteSizeLong(), 0u);
}

TEST_F(GameE2E, FreeGameCycleAndPurchase) {
    Client c(port);
    login(c);
    slot::SpinReq spin;
    spin.set_bet(1);

    // Spin until a trigger leaves a choice pending.
    double balance = 100000;
    slot::GetFreeInfoRet freeInfo;
    for (int i = 0; i < 200 && freeInfo.status() != 1; ++i) {
        auto ret = call<slot::SpinRet>(c, "spin", spin);
        ASSERT_EQ(ret.err(), "");
        EXPECT_EQ(ret.free(), 0);
        EXPECT_LE(ret.balance(), balance + 1000);
        balance = ret.balance();
        freeInfo = call<slot::GetFreeInfoRet>(c, "getFreeInfo", slot::GetFreeInfoReq());
    }
    ASSERT_EQ(freeInfo.status(), 1) << "no trigger in 200 spins";
    EXPECT_NE(freeInfo.spinlist().find("\"isScatter\":true"), std::string::npos);

    slot::PlayerSelectReq choose;
    choose.set_select(3);
    auto chosen = call<slot::PlayerSelectRet>(c, "playerSelect", choose);
    EXPECT_EQ(chosen.err(), "");
    EXPECT_EQ(chosen.select(), 3);
    EXPECT_EQ(chosen.custom(), "3");
    EXPECT_EQ(call<slot::GetFreeInfoRet>(c, "getFreeInfo", slot::GetFreeInfoReq()).status(), 2);

    // Fifteen free spins at the stored bet 1, whatever the request says, at no cost.
    spin.set_bet(7);
    for (int left = 14; left >= 0; --left) {
        auto ret = call<slot::SpinRet>(c, "spin", spin);
        ASSERT_EQ(ret.err(), "");
        EXPECT_EQ(ret.free(), left);
        EXPECT_EQ(ret.bet(), 1);
        EXPECT_GE(ret.balance(), balance);  // nothing charged
        balance = ret.balance();
        EXPECT_NE(ret.spinlist().find("\"isFree\":true"), std::string::npos);
    }
    auto info = call<slot::GetInfoRet>(c, "getInfo", slot::GetInfoReq());
    EXPECT_EQ(info.select(), -1);
    EXPECT_EQ(info.balance(), balance);

    // A bought series is paid by the next spin at the stored bet: 20 times the bet.
    slot::BuyFreeReq buy;
    buy.set_bet(2);
    buy.set_count(1);
    buy.set_buybonus(20);
    auto bought = call<slot::BuyFreeRet>(c, "buyFree", buy);
    EXPECT_EQ(bought.count(), 1);
    EXPECT_EQ(bought.bet(), 2);
    EXPECT_EQ(call<slot::GetInfoRet>(c, "getInfo", slot::GetInfoReq()).balance(), balance);
    spin.set_bet(2);
    auto paid = call<slot::SpinRet>(c, "spin", spin);
    ASSERT_EQ(paid.err(), "");
    const double win = paid.balance() - (balance - 40);
    EXPECT_GE(win, 0);
    EXPECT_EQ(call<slot::GetInfoRet>(c, "getInfo", slot::GetInfoReq()).freespcount(), 0);
}

// A purchase never moves the bet that pending free spins are played at: while a choice is pending
// or free spins remain it is refused, and so is a count below 1, however large the bet.
TEST_F(GameE2E, PurchaseCannotMoveTheFreeSpinBet) {
    Client c(port);
    login(c);
    slot::SpinReq spin;
    spin.set_bet(1);
    slot::GetFreeInfoRet freeInfo;
    for (int i = 0; i < 200 && freeInfo.status() != 1; ++i) {
        ASSERT_EQ(call<slot::SpinRet>(c, "spin", spin).err(), "");
        freeInfo = call<slot::GetFreeInfoRet>(c, "getFreeInfo", slot::GetFreeInfoReq());
    }
    ASSERT_EQ(freeInfo.status(), 1) << "no trigger in 200 spins";
    const double before = call<slot::GetInfoRet>(c, "getInfo", slot::GetInfoReq()).balance();

    struct Case {
        double bet;
        int64_t count;
    };

    // Refused: nothing stored, the reply shows the record's bet 1 and count 0.
    auto expectRefused = [&](const std::vector<Case>& cases, const char* when) {
        for (const Case& k : cases) {
            slot::BuyFreeReq buy;
            buy.set_bet(k.bet);
            buy.set_count(k.count);
            buy.set_buybonus(20);
            auto ret = call<slot::BuyFreeRet>(c, "buyFree", buy);
            EXPECT_EQ(ret.bet(), 1) << when << " bet " << k.bet << " count " << k.count;
            EXPECT_EQ(ret.count(), 0) << when << " bet " << k.bet << " count " << k.count;
            EXPECT_EQ(ret.buybonus(), 20);
        }
    };
    expectRefused({{1e300, 0}, {1e200, 0}, {4000, 1}, {2, 1}}, "choice pending");

    slot::PlayerSelectReq choose;
    choose.set_select(5);  // ten free spins
    ASSERT_EQ(call<slot::PlayerSelectRet>(c, "playerSelect", choose).err(), "");
    expectRefused({{1e300, 0}, {4000, 1}}, "free spins left");

    // The free spins play at bet 1 and cost nothing; the balance stays finite.
    double balance = before;
    for (int left = 9; left >= 0; --left) {
        auto ret = call<slot::SpinRet>(c, "spin", spin);
        ASSERT_EQ(ret.err(), "");
        ASSERT_EQ(ret.free(), left);
        EXPECT_EQ(ret.bet(), 1);
        EXPECT_TRUE(std::isfinite(ret.balance()));
        EXPECT_GE(ret.balance(), balance);
        EXPECT_LE(ret.balance(), balance + 1000);
        balance = ret.balance();
    }

    // With no free game left, a count below 1 is still refused and a real purchase is taken.
    expectRefused({{1e300, 0}, {5, -1}}, "no free game");
    slot::BuyFreeReq buy;
    buy.set_bet(2);
    buy.set_count(1);
    buy.set_buybonus(20);
    auto bought = call<slot::BuyFreeRet>(c, "buyFree", buy);
    EXPECT_EQ(bought.bet(), 2);
    EXPECT_EQ(bought.count(), 1);
    auto info = call<slot::GetInfoRet>(c, "getInfo", slot::GetInfoReq());
    EXPECT_EQ(info.balance(), balance);
    EXPECT_TRUE(std::isfinite(info.balance()));
}

TEST_F(GameE2E, OnePlayerOnTwoConnections) {
    Client a(port);
    login(a);
    Client b(port);
    slot::SpinReq spin;
    spin.set_bet(0);  // no cost and no win: only the count moves
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(call<slot::SpinRet>(i % 2 ? a : b, "spin", spin).err(), "");
    }
    EXPECT_EQ(call<slot::GetInfoRet>(a, "getInfo", slot::GetInfoReq()).balance(), 100000);
}

// The bet-scaled win of the one screen in a spin reply's screen list.
double screenWin(const std::string& spinList) {
    const std::string key = "\"totalWinGold\":";
    const auto at = spinList.find(key);
    EXPECT_NE(at, std::string::npos) << spinList;
    return std::stod(spinList.substr(at + key.size()));
}

// A server with the shipped reel set.
class ShippedE2E : public testing::Test {
protected:
    void SetUp() override {
        port = kz4::e2e::FreePort();
        tree.WriteConfig(kz4::e2e::ConfigYaml(port, "info"));
        tree.WriteReels();
        server = std::make_unique<Process>(tree, std::vector<std::string>{});
        ASSERT_TRUE(server->WaitListening(port)) << tree.ReadFile("stderr.log");
    }

    std::vector<std::pair<std::string, std::string>> login(Client& c) {
        auth2::AuthReq req;
        req.set_gametype("KZ4");
        auth2::AuthRet ret;
        EXPECT_TRUE(ret.ParseFromString(c.Post("/auth/auth", req.SerializeAsString()).Body));
        return kz4::e2e::PlayerHeaders(ret.user().uid(), ret.token());
    }

    Tree tree;
    int port = 0;
    std::unique_ptr<Process> server;
};

TEST_F(ShippedE2E, BalanceMovesByTheCreditedWinMinusTheCost) {
    Client c(port);
    const auto headers = login(c);
    double balance = 100000;
    slot::SpinReq req;
    req.set_bet(2);
    int wins = 0;
    for (int i = 0; i < 300; ++i) {
        auto r = c.Post("/kz4/slot/spin", req.SerializeAsString(), headers);
        slot::SpinRet ret;
        ASSERT_TRUE(ret.ParseFromString(r.Body));
        ASSERT_EQ(ret.err(), "");
        // A choice is never taken here, so every spin is a paid base spin: its credited win is
        // the screen's bet-scaled win over 30, booked on Balance together with the cost.
        const double win = utils::ParseFloat64(screenWin(ret.spinlist()) / 30);
        wins += win > 0;
        const double want = utils::ParseFloat64(balance + (win - 2));
        ASSERT_EQ(ret.balance(), want) << "spin " << i << " " << ret.spinlist();
        balance = ret.balance();
    }
    EXPECT_GT(wins, 0);
}

TEST_F(ShippedE2E, EightConnectionsOfOnePlayerConserveMoney) {
    Client first(port);
    const auto headers = login(first);
    constexpr int connections = 8;
    constexpr int spinsEach = 40;
    // At bet 3 a win of u pay units credits u / 10: the ledger is kept in exact tenths.
    std::vector<int64_t> unitsWon(connections, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < connections; ++t) {
        threads.emplace_back([&, t] {
            Client c(port);
            slot::SpinReq req;
            req.set_bet(3);
            for (int i = 0; i < spinsEach; ++i) {
                slot::SpinRet ret;
                if (!ret.ParseFromString(
                        c.Post("/kz4/slot/spin", req.SerializeAsString(), headers).Body) ||
                    !ret.err().empty()) {
                    unitsWon[t] = -1000000000;
                    return;
                }
                unitsWon[t] += static_cast<int64_t>(screenWin(ret.spinlist()) / 3 + 0.5);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    int64_t tenths = 100000 * 10 - int64_t{connections} * spinsEach * 30;
    for (int64_t u : unitsWon) {
        ASSERT_GE(u, 0);
        tenths += u;
    }
    slot::GetInfoRet info;
    ASSERT_TRUE(info.ParseFromString(
        first.Post("/kz4/slot/getInfo", slot::GetInfoReq().SerializeAsString(), headers).Body));
    EXPECT_NEAR(info.balance() * 10, static_cast<double>(tenths), 1e-6);
}

}  // namespace
