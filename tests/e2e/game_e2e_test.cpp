#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "pb/auth2/auth2.pb.h"
#include "pb/dev/dev.pb.h"
#include "pb/slot/slot.pb.h"

#include "lib/game/store/store_testing.h"
#include "lib/utils/utils.h"
#include "tests/e2e/harness.h"

namespace {

using kz4::e2e::Client;
using kz4::e2e::Process;
using kz4::e2e::Tree;

using kz4::e2e::TriggeringReels;

// The servers here run four I/O threads whatever the machine's cores, so requests of one player
// on several connections are handled at the same time and the record lock is what keeps them
// apart.
constexpr int raceIoThreads = 4;

// The bet-scaled win of the one screen in a spin reply's screen list.
double screenWin(const std::string& spinList);

class GameE2E : public testing::Test {
protected:
    static void SetUpTestSuite() {
        tree = new Tree();
        port = kz4::e2e::FreePort();
        tree->WriteConfig(kz4::e2e::ConfigYaml(port, "info", raceIoThreads));
        const auto reels = tree->Root / "fixture.json";
        std::ofstream(reels) << TriggeringReels();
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
    // The purchase spin costs 20 times the bet and credits its screen's win like a base spin.
    // The balance is the sum of two fields, each rounded to nine places: equal to within that.
    const double win = utils::ParseFloat64(screenWin(paid.spinlist()) / 30);
    EXPECT_NEAR(paid.balance(), balance + (win - 40), 1e-8) << paid.spinlist();
    EXPECT_EQ(call<slot::GetInfoRet>(c, "getInfo", slot::GetInfoReq()).freespcount(), 0);
    // The series is used up: the next spin at the same bet costs the bet alone.
    auto after = call<slot::SpinRet>(c, "spin", spin);
    ASSERT_EQ(after.err(), "");
    const double afterWin = utils::ParseFloat64(screenWin(after.spinlist()) / 30);
    EXPECT_NEAR(after.balance(), paid.balance() + (afterWin - 2), 1e-8) << after.spinlist();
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

// What a spin reply shows of its spin: the balance after it, the credited win of its one screen
// (its bet-scaled win over 30, the multiplier included) and whether the screen is a free spin.
struct SpinSeen {
    double After = 0;
    double Win = 0;
    bool Free = false;
};

SpinSeen seenOf(const slot::SpinRet& ret) {
    const std::string& list = ret.spinlist();
    const std::string key = "\"winGold\":";
    const auto at = list.find(key);
    EXPECT_NE(at, std::string::npos) << list;
    const double winGold = at == std::string::npos ? 0 : std::stod(list.substr(at + key.size()));
    return SpinSeen{
        .After = ret.balance(),
        .Win = utils::ParseFloat64(utils::ParseFloat64(winGold) / 30),
        .Free = list.find("\"isFree\":true") != std::string::npos,
    };
}

// Puts the spin replies of several connections, each list in its connection's order, in one
// order the record's lock could have taken: from `start`, each spin's balance before it is the
// balance after the one before, given a cost that spin may have had (a free spin 0, a base spin
// its bet 1, a purchase spin 20 times that), and the last one ends at `end`. Returns the costs
// in that order, or nothing when there is no such order (or the bounded search gave up).
std::optional<std::vector<int>> chainSpins(const std::vector<std::vector<SpinSeen>>& byConnection,
                                           double start,
                                           double end) {
    // Balances are rounded to nine places: millionths tell them apart, clear of float noise.
    auto key = [](double balance) { return std::llround(balance * 1e6); };
    size_t total = 0;
    for (const auto& spins : byConnection) {
        total += spins.size();
    }
    std::vector<size_t> next(byConnection.size(), 0);
    std::set<std::pair<std::vector<size_t>, long long>> dead;  // states that lead nowhere
    std::vector<int> costs;
    int64_t budget = 1000000;
    std::function<bool(double)> walk = [&](double balance) {
        if (costs.size() == total) {
            return key(balance) == key(end);
        }
        if (--budget < 0 || dead.count({next, key(balance)}) > 0) {
            return false;
        }
        for (size_t t = 0; t < byConnection.size(); ++t) {
            if (next[t] == byConnection[t].size()) {
                continue;
            }
            const SpinSeen& s = byConnection[t][next[t]];
            for (int cost : {s.Free ? 0 : 1, 20}) {
                if (key(s.After - s.Win + cost) != key(balance)) {
                    continue;
                }
                ++next[t];
                costs.push_back(cost);
                if (walk(s.After)) {
                    return true;
                }
                costs.pop_back();
                --next[t];
            }
        }
        dead.insert({next, key(balance)});
        return false;
    };
    if (!walk(start)) {
        return std::nullopt;
    }
    return costs;
}

template <class Ret, class Req>
Ret post(Client& c,
         const std::string& route,
         const Req& req,
         const std::vector<std::pair<std::string, std::string>>& headers) {
    auto r = c.Post("/kz4/slot/" + route, req.SerializeAsString(), headers);
    EXPECT_EQ(r.Status, 200) << route;
    Ret ret;
    EXPECT_TRUE(ret.ParseFromString(r.Body)) << route;
    return ret;
}

// A guest login's player headers; empty when the login failed (a failure is recorded).
std::vector<std::pair<std::string, std::string>> guestLogin(Client& c) {
    auth2::AuthReq login;
    login.set_gametype("KZ4");
    auth2::AuthRet player;
    if (!player.ParseFromString(c.Post("/auth/auth", login.SerializeAsString()).Body) ||
        player.token().empty()) {
        ADD_FAILURE() << "login failed";
        return {};
    }
    return kz4::e2e::PlayerHeaders(player.user().uid(), player.token());
}

// Choices and purchases race spins of one player on four connections. Every spin reply must fit
// one serial order of the record (the balance moves by the credited win minus the cost, from the
// starting credit to the final balance), every free spin must come from a choice that was taken,
// and every purchase spin from a purchase that was asked for. The scatter shows in one base
// window of ten and the choices are the short ones, so purchases (refused while a choice is
// pending or free spins remain) meet base-game stretches.
//
// With several ports, connection t talks to ports[t % n]: the servers share the player through
// their store, and only its compare-and-set keeps them apart.
void raceChoicesAndPurchases(const std::vector<int>& ports) {
    Client first(ports[0]);
    const auto headers = guestLogin(first);
    ASSERT_FALSE(headers.empty());

    // Connections 0 and 1 only spin; the chooser (2) spins every other request, the buyer (3)
    // every fourth.
    constexpr int chooser = 2;
    constexpr int buyer = 3;
    constexpr int rounds = 80;
    const std::map<int, int64_t> spinsOfChoice = {{1, 25}, {2, 20}, {3, 15}, {4, 13}, {5, 10}};
    std::vector<std::vector<SpinSeen>> seen(4);
    int64_t chosenSpins = 0;  // free spins of the choices taken
    int choicesTaken = 0;
    int purchasesAsked = 0;
    // The four keep in step round by round, their requests of one round still racing: a thread
    // that ran ahead alone would leave the buyer facing a choice nobody takes any more.
    std::barrier step(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            Client c(ports[t % ports.size()]);
            for (int i = 0; i < rounds; ++i, step.arrive_and_wait()) {
                if (t < chooser || (t == chooser && i % 2 == 0) || (t == buyer && i % 4 == 0)) {
                    slot::SpinReq spin;
                    spin.set_bet(1);
                    auto ret = post<slot::SpinRet>(c, "spin", spin, headers);
                    EXPECT_EQ(ret.err(), "");
                    seen[t].push_back(seenOf(ret));
                } else if (t == chooser) {
                    slot::PlayerSelectReq choose;
                    choose.set_select(i % 4 == 1 ? 4 : 5);
                    auto ret = post<slot::PlayerSelectRet>(c, "playerSelect", choose, headers);
                    if (ret.err().empty()) {
                        EXPECT_EQ(ret.select(), choose.select());
                        chosenSpins += spinsOfChoice.at(choose.select());
                        ++choicesTaken;
                    } else {
                        EXPECT_EQ(ret.err(), "no free mode");
                    }
                } else {
                    slot::BuyFreeReq buy;
                    buy.set_bet(1);
                    buy.set_count(1);
                    buy.set_buybonus(20);
                    auto ret = post<slot::BuyFreeRet>(c, "buyFree", buy, headers);
                    EXPECT_EQ(ret.bet(), 1);
                    EXPECT_EQ(ret.buybonus(), 20);
                    ++purchasesAsked;
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }

    int64_t freeSpins = 0;
    for (const auto& spins : seen) {
        freeSpins += std::count_if(spins.begin(), spins.end(), [](auto& s) { return s.Free; });
    }
    const auto info = post<slot::GetInfoRet>(first, "getInfo", slot::GetInfoReq(), headers);
    // A count below 1 is refused; the reply shows the purchases still to be paid.
    slot::BuyFreeReq none;
    none.set_bet(1);
    none.set_count(0);
    none.set_buybonus(20);
    const int64_t unpaid = post<slot::BuyFreeRet>(first, "buyFree", none, headers).count();

    const auto costs = chainSpins(seen, 100000, info.balance());
    ASSERT_TRUE(costs) << "no serial order of the spin replies explains the final balance "
                       << info.balance();
    const int64_t purchaseSpins = std::count(costs->begin(), costs->end(), 20);
    // Each purchase spin paid a purchase asked for; the purchases not yet paid wait.
    EXPECT_GE(unpaid, 0);
    EXPECT_LE(purchaseSpins + unpaid, purchasesAsked);
    // Each taken choice's free spins were played or are still to play.
    EXPECT_EQ(chosenSpins, freeSpins + info.freespcount());
    // The race met both kinds of request it is about.
    EXPECT_GT(choicesTaken, 0);
    EXPECT_GT(purchaseSpins, 0);
}

// The race's reel set: the scatter in one base window of ten, so purchases meet base-game
// stretches between the features.
void writeRaceReels(const Tree& tree) {
    const auto reels = tree.Root / "fixture.json";
    std::string column0 = "[13";
    std::string column0Weight = "[1";
    for (int i = 1; i < 30; ++i) {
        column0 += "," + std::to_string(1 + i % 6);
        column0Weight += ",1";
    }
    std::ofstream(reels) << TriggeringReels(column0 + "]", column0Weight + "]");
    tree.WriteReels(reels);
}

TEST(GameRace, ChoicesAndPurchasesRacingSpinsKeepTheLedger) {
    Tree tree;
    const int port = kz4::e2e::FreePort();
    tree.WriteConfig(kz4::e2e::ConfigYaml(port, "info", raceIoThreads));
    writeRaceReels(tree);
    Process server(tree, {});
    ASSERT_TRUE(server.WaitListening(port)) << tree.ReadFile("stderr.log");
    raceChoicesAndPurchases({port});
}

// The same race with two servers on one store, two connections to each, each server handling
// requests on several threads: the store's compare-and-set is all that orders the two servers'
// bookings, and a save that lost is worked out again on the record that won.
TEST(GameRace, TwoServersOnOneStoreKeepTheLedger) {
    game::store::testing::RedisServer redis;
    std::vector<std::unique_ptr<Tree>> trees;
    std::vector<std::unique_ptr<Process>> servers;
    std::vector<int> ports;
    std::vector<int> adminPorts;
    for (int i = 0; i < 2; ++i) {
        const int port = kz4::e2e::FreePort();
        const int adminPort = adminPorts.emplace_back(kz4::e2e::FreePort());
        auto& tree = *trees.emplace_back(std::make_unique<Tree>());
        tree.WriteConfig(kz4::e2e::ConfigYaml(port, "info", raceIoThreads) +
                         "  Admin:\n    Listen: 127.0.0.1:" + std::to_string(adminPort) +
                         "\n  Store:\n    Redis: " + redis.Address() + "\n    Connections: 4\n");
        writeRaceReels(tree);
        servers.push_back(std::make_unique<Process>(tree, std::vector<std::string>{}));
        ASSERT_TRUE(servers.back()->WaitListening(port)) << tree.ReadFile("stderr.log");
        ports.push_back(port);
    }
    raceChoicesAndPurchases(ports);
    // The servers really raced: some saves lost to the other server's and were worked out again.
    double conflicts = 0;
    for (const int adminPort : adminPorts) {
        Client admin(adminPort);
        const std::string text = admin.Send("GET", "/metrics", "").Body;
        const std::string name = "\nkz4_store_conflicts_total ";
        const size_t at = text.find(name);
        ASSERT_NE(at, std::string::npos) << text;
        conflicts += std::stod(text.substr(at + name.size()));
    }
    EXPECT_GT(conflicts, 0);
}

// A reset of the player's record races the player's own spin, forced outcome and armed fault,
// trial after trial. A spin that waited for the lock of the record the reset replaced must book
// on the fresh record (or before the reset), never on the discarded one: the balance the server
// reports afterwards agrees with the history, which a reset clears and a spin after it fills.
TEST(GameRace, ResetRacingTheOwnSpinsBooksOnTheLiveRecord) {
    Tree tree;
    const int port = kz4::e2e::FreePort();
    tree.WriteConfig(kz4::e2e::ConfigYaml(port, "warn", raceIoThreads) +
                     "  Dev:\n    Enable: true\n");
    tree.WriteReels();
    Process server(tree, {});
    ASSERT_TRUE(server.WaitListening(port)) << tree.ReadFile("stderr.log");
    Client first(port);
    const auto headers = guestLogin(first);
    ASSERT_FALSE(headers.empty());

    constexpr int trials = 150;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::barrier step(3);
    std::vector<std::thread> threads;
    std::vector<std::string> errors(3);
    std::atomic<bool> stop{false};
    // 0 spins, 1 resets, 2 forces an outcome and arms a short delay.
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            Client c(port);
            for (int i = 0; i < trials; ++i) {
                step.arrive_and_wait();
                if (stop.load()) {
                    continue;
                }
                if (t == 0) {
                    slot::SpinReq spin;
                    spin.set_bet(1);
                    const auto ret = post<slot::SpinRet>(c, "spin", spin, headers);
                    if (!ret.err().empty()) {
                        errors[t] = "spin: " + ret.err();
                    }
                } else if (t == 1) {
                    dev::ResetRet ret;
                    if (!ret.ParseFromString(
                            c.Post("/kz4/dev/reset", dev::ResetReq().SerializeAsString(), headers)
                                .Body) ||
                        !ret.err().empty()) {
                        errors[t] = "reset: " + ret.err();
                    }
                } else {
                    dev::ForceReq force;
                    for (int k = 0; k < 5; ++k) {
                        force.add_stops(k);
                    }
                    dev::FaultReq fault;
                    fault.set_delay_ms(1);
                    fault.set_count(1);
                    c.Post("/kz4/dev/force", force.SerializeAsString(), headers);
                    c.Post("/kz4/dev/fault", fault.SerializeAsString(), headers);
                }
                step.arrive_and_wait();
                if (t == 0 && !stop.load()) {
                    // All three are done: the record and the history must tell one story.
                    const auto info =
                        post<slot::GetInfoRet>(c, "getInfo", slot::GetInfoReq(), headers);
                    dev::HistoryRet history;
                    history.ParseFromString(
                        c.Post("/kz4/dev/history", dev::HistoryReq().SerializeAsString(), headers)
                            .Body);
                    const bool agrees =
                        history.rounds_size() == 0
                            ? info.balance() == 100000
                            : history.rounds_size() == 1 &&
                                  history.rounds(0).balance_after() == info.balance();
                    if (!agrees) {
                        errors[t] = "trial " + std::to_string(i) + ": balance " +
                                    std::to_string(info.balance()) + " with " +
                                    std::to_string(history.rounds_size()) + " rounds, " +
                                    history.DebugString();
                    }
                    if (!errors[0].empty() || !errors[1].empty() ||
                        std::chrono::steady_clock::now() > deadline) {
                        stop.store(true);
                    }
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (const auto& e : errors) {
        EXPECT_EQ(e, "");
    }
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
        tree.WriteConfig(kz4::e2e::ConfigYaml(port, "info", raceIoThreads));
        tree.WriteReels();
        server = std::make_unique<Process>(tree, std::vector<std::string>{});
        ASSERT_TRUE(server->WaitListening(port)) << tree.ReadFile("stderr.log");
    }

    static std::vector<std::pair<std::string, std::string>> login(Client& c) {
        return guestLogin(c);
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
