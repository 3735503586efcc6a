/*
 * The tests call kz4::method::Spin directly, on reel sets whose windows are fixed so that a win is
 * known beforehand. The usual path is to make a player with NewPlayer, put the record into the
 * wanted state with dbo::Set, spin, then compare the reply and the record read back with dbo::Get.
 * Expected amounts start from a new player's Balance of 100000 and stored bet of 2. Where a spin
 * is refused or falls back, the captured log text is checked as well, and refusals must leave the
 * record as it was.
 */
#include "src/KZ4/method/spin.h"

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "src/KZ4/config/axis.h"
#include "src/KZ4/json/unmarshal.h"
#include "src/KZ4/method/free_game.h"
#include "src/KZ4/method/info.h"
#include "src/KZ4/method/method_testing.h"

namespace {

namespace dbo = game::dbo;
namespace config = kz4::config;
using kz4::method::testing::NewPlayer;
using Window = std::vector<std::vector<int64_t>>;

// A reel set that shows exactly w whatever the draw.
config::AxisWeight showing(const Window& w) {
    // One row of weights per column, with the whole weight on the first of its three positions.
    // The draw then has a single outcome, and the window comes out as w.
    const std::vector<std::vector<int64_t>> weights(w.size(), {1, 0, 0});
    return config::newAxisWeight(w, weights, 3);
}

// Base spins win nothing (or, with baseWins, what free spins win); free spins of every choice show
// "j" over three columns with four ways, 40 pay units and no wild.
config::ReelSet fixture(bool baseWins = false) {
    // In noWin the first two columns share no symbol, so no run starts from the left. In j40 the
    // symbol 3 stands twice in the first column, twice in the second and once in the third, and is
    // missing from the fourth: 2 * 2 * 1 = 4 ways over three columns.
    const Window noWin = {{1, 2, 3}, {4, 5, 6}, {1, 2, 3}, {4, 5, 6}, {8, 9, 10}};
    const Window j40 = {{3, 3, 5}, {3, 3, 1}, {4, 3, 2}, {6, 6, 6}, {1, 1, 1}};
    config::AxisConfig cfg;
    // The order of the pushes matters: index 0 is the base reel set and index k the one for the
    // stored choice k. With five choices the valid indexes end at 5, which the test with Select 9
    // relies on.
    cfg.Reels.push_back(showing(baseWins ? j40 : noWin));
    for (int k = 1; k <= 5; ++k) {
        cfg.Reels.push_back(showing(j40));
        cfg.FreeGameMulPro[k] = {{2, 1}};
    }
    // A table with one entry leaves nothing to chance, so the expected amounts can be exact.
    cfg.FuMulPro = {{1, 1}};
    cfg.Weight = 1;
    return config::MakeReelSet(cfg);
}

slot::SpinReq bet(double b) {
    slot::SpinReq req;
    req.set_bet(b);
    return req;
}

// Runs f with standard output and error captured; returns both.
template <class F>
std::string captured(F&& f) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // f must not call captured itself: gtest allows one capture of an output at a time and aborts
    // when a second one begins.
    f();
    return ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
}

class Spin : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Runs once, before the first test of the suite, because several tests search the log
        // output.
        kz4::method::testing::InitTestLogger();
    }

    // gtest builds a new fixture object for each test, so a test may replace reels without
    // changing what the others see.
    config::ReelSet reels = fixture();
};

TEST_F(Spin, PaidSpinWithoutWin) {
    auto p = NewPlayer();
    const auto ret = kz4::method::Spin(kz4::method::testing::Game(reels), p.Headers(), bet(2));
    EXPECT_EQ(ret.err(), "");
    // 100000 less the bet of 2, as the window pays nothing.
    EXPECT_EQ(ret.balance(), 99998);
    EXPECT_EQ(ret.bet(), 2);
    EXPECT_EQ(ret.free(), 0);
    EXPECT_EQ(ret.mul(), 0);
    EXPECT_FALSE(ret.orderid().empty());
    // The list of spins opens with the first column of noWin, which shows that the base reel set
    // was played.
    EXPECT_EQ(ret.spinlist().rfind("{\"si\":[{\"cards\":[[1,2,3],", 0), 0u);
    EXPECT_EQ(dbo::Get(p.Rec->SpinCount), 1);
    EXPECT_EQ(dbo::Get(p.Rec->SpinBalance), 2);
    EXPECT_EQ(dbo::Get(p.Rec->WinCount), 0);
    EXPECT_EQ(dbo::Get(p.Rec->SpinType), 0);
    kz4::json::CustomData cd;
    // UnmarshalJSON returns a fault text, empty on success, so this proves that the Data a spin
    // stores can be read back.
    ASSERT_EQ(kz4::json::UnmarshalJSON(dbo::Get(p.Rec->Data), cd), "");
}

TEST_F(Spin, FreeGamePlaysAtTheStoredBetForNothing) {
    auto p = NewPlayer();
    // FgCount above 0 makes the next spin a free game, and Select 1 plays it on Reels[1]. The
    // stored bet stays at 2 while the request below asks for 5.
    dbo::Set(p.Rec->FgCount, 10);
    dbo::Set(p.Rec->Select, 1);
    dbo::Set(p.Rec->Status, 2);
    dbo::Set(p.Rec->Data, "{\"fsci\":1}");
    slot::SpinRet ret;
    const std::string log = captured(
        [&] { ret = kz4::method::Spin(kz4::method::testing::Game(reels), p.Headers(), bet(5)); });
    // The log names the requested bet first and the stored one second. The mismatch is reported
    // but does not refuse the spin.
    EXPECT_NE(log.find("free bet err 5.000000 2.000000"), std::string::npos) << log;
    EXPECT_EQ(ret.err(), "");
    EXPECT_EQ(ret.bet(), 2);
    EXPECT_EQ(ret.free(), 9);
    // 40 units at bet 2 is 80, credited 80 / 30, booked on RealBalance.
    EXPECT_DOUBLE_EQ(dbo::Get(p.Rec->RealBalance), 2.666666667);
    // Nothing is staked and the win goes to RealBalance, so Balance keeps its starting amount.
    EXPECT_EQ(dbo::Get(p.Rec->Balance), 100000);
    EXPECT_EQ(dbo::Get(p.Rec->SpinType), 1);
    EXPECT_EQ(dbo::Get(p.Rec->WinCount), 1);
    EXPECT_EQ(dbo::Get(p.Rec->FgCount), 9);
}

TEST_F(Spin, PurchaseSpinNeedsTheStoredBet) {
    auto p = NewPlayer();
    // A registered purchase is FreeSpCount 1 with SpinType 2. The request's bet equals the stored
    // 2, so the spin uses the purchase up.
    dbo::Set(p.Rec->FreeSpCount, 1);
    dbo::Set(p.Rec->SpinType, 2);
    auto ret = kz4::method::Spin(kz4::method::testing::Game(reels), p.Headers(), bet(2));
    // The price is 40, which is 20 times the bet of 2, in place of the bet itself.
    EXPECT_EQ(ret.balance(), 100000 - 40);
    EXPECT_EQ(dbo::Get(p.Rec->SpinType), 3);
    EXPECT_EQ(dbo::Get(p.Rec->FreeSpCount), 0);

    // A second player is needed because the first one's purchase is spent. The bet of 3 differs
    // from the stored 2, so this is charged as an ordinary spin of 3 and the purchase stays for
    // later.
    auto q = NewPlayer();
    dbo::Set(q.Rec->FreeSpCount, 1);
    dbo::Set(q.Rec->SpinType, 2);
    const std::string log = captured(
        [&] { ret = kz4::method::Spin(kz4::method::testing::Game(reels), q.Headers(), bet(3)); });
    EXPECT_NE(log.find("buy bet err KZ4 3.000000 2.000000"), std::string::npos) << log;
    EXPECT_EQ(ret.balance(), 100000 - 3);
    EXPECT_EQ(dbo::Get(q.Rec->FreeSpCount), 1);
    EXPECT_EQ(dbo::Get(q.Rec->SpinType), 2);  // a registered purchase keeps type 2
}

TEST_F(Spin, WhichBalancePays) {
    // Starting amounts of the two balances, the expected fault and the amounts left after a bet of
    // 2. The base window wins nothing, so the wanted amounts are plain subtractions.
    struct Case {
        double real, balance;
        std::string err;
        double wantReal, wantBalance;
    };

    const Case cases[] = {
        {0, 1, "server.bz", 0, 1},  // neither covers 2: refused, record unchanged
        {5, 0, "", 3, 0},           // RealBalance alone covers it
        {1, 2, "", 1, 0},           // Balance alone covers it
    };
    for (const Case& c : cases) {
        auto p = NewPlayer();
        dbo::Set(p.Rec->RealBalance, c.real);
        dbo::Set(p.Rec->Balance, c.balance);
        const auto ret = kz4::method::Spin(kz4::method::testing::Game(reels), p.Headers(), bet(2));
        EXPECT_EQ(ret.err(), c.err);
        // The stake comes out of one balance and is not split: with 1 and 2 the RealBalance keeps
        // its 1 and Balance pays the full 2, ending at 0.
        EXPECT_EQ(dbo::Get(p.Rec->RealBalance), c.wantReal);
        EXPECT_EQ(dbo::Get(p.Rec->Balance), c.wantBalance);
        EXPECT_EQ(dbo::Get(p.Rec->SpinCount), c.err.empty() ? 1 : 0);
        if (!c.err.empty()) {
            // A short string field takes one tag byte and one length byte besides its text, so a
            // reply of this size carries err and nothing else.
            EXPECT_EQ(ret.ByteSizeLong(), ret.err().size() + 2);  // only err is set
            EXPECT_EQ(dbo::Get(p.Rec->Data), "");
        }
    }
}

TEST_F(Spin, ReplyBetIsSinglePrecision) {
    auto p = NewPlayer();
    // The reply's bet is a float, so the expected value must be 0.1f: the double 0.1 is a
    // different number and would not compare equal.
    EXPECT_EQ(kz4::method::Spin(kz4::method::testing::Game(reels), p.Headers(), bet(0.1)).bet(),
              0.1f);
}

TEST_F(Spin, RefusedRequests) {
    auto p = NewPlayer();
    // Keeps p's user id and drops the token, so the request gets past the uid check and fails at
    // the token.
    auto noToken = p;
    noToken.Token = "";
    auto fresh = NewPlayer();
    fresh.Uid += "-new";  // a user id whose record this very request creates

    // The cases run from no user id, through a missing or unknown token, to bets that are negative
    // or not finite. The reply key server.bhf covers two different causes, so the log text is
    // compared too.
    struct Case {
        utils::Header headers;
        double bet;
        const char* err;
        const char* log;
    };

    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {utils::Header{}, 2, "server.bhf", "Spin uid error \n"},
        {noToken.Headers(), 2, "server.dlgq", "token error"},
        {fresh.Headers(), 2, "server.dlgq", "token error"},
        {p.Headers(), -2, "server.bhf", "bet error"},
        {p.Headers(), nan, "server.bhf", "bet error"},
        {p.Headers(), inf, "server.bhf", "bet error"},
    };
    for (const Case& c : cases) {
        slot::SpinRet ret;
        const std::string log = captured([&] {
            ret = kz4::method::Spin(kz4::method::testing::Game(reels), c.headers, bet(c.bet));
        });
        EXPECT_EQ(ret.err(), c.err) << c.bet;
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
    }
    // The token fault's log text is followed directly by the user id and the game type, without
    // separators.
    EXPECT_NE(captured([&] {
                  kz4::method::Spin(kz4::method::testing::Game(reels), noToken.Headers(), bet(2));
              }).find("token error" + p.Uid + "KZ4"),
              std::string::npos);
    // The refusals above include several with p's own headers, yet no spin was counted and nothing
    // was charged.
    EXPECT_EQ(dbo::Get(p.Rec->SpinCount), 0);
    EXPECT_EQ(dbo::Get(p.Rec->Balance), 100000);
    // A bet of 0 is played.
    EXPECT_EQ(kz4::method::Spin(kz4::method::testing::Game(reels), p.Headers(), bet(0)).err(), "");
    EXPECT_EQ(dbo::Get(p.Rec->SpinCount), 1);
}

TEST_F(Spin, AnotherGameTypeSpinsAndBeatsButGetsNoInformation) {
    // A login under another game type keeps its record under that type: spin and heart do not
    // compare the type and serve it; the four other operations refuse it.
    auto p = NewPlayer();
    // The record is made under KZ5 with the same user id. It needs p's token as well, since a spin
    // whose token does not match is refused.
    p.Rec = kz4::method::testing::Players().GetNewSlot("KZ5", p.Uid);
    dbo::Set(p.Rec->Token, p.Token);
    const auto h = p.Headers("KZ5");
    EXPECT_EQ(kz4::method::Spin(kz4::method::testing::Game(reels), h, bet(2)).balance(), 99998);
    EXPECT_EQ(dbo::Get(p.Rec->SpinCount), 1);
    EXPECT_EQ(kz4::method::Heart(kz4::method::testing::Players(), h, {}).code(), 0);
    // A protobuf message with no field set serialises to zero bytes, so size 0 means a reply
    // without content.
    EXPECT_EQ(kz4::method::GetInfo(kz4::method::testing::Players(), h, {}).ByteSizeLong(), 0u);
    dbo::Set(p.Rec->Status, 1);
    EXPECT_EQ(kz4::method::GetFreeInfo(kz4::method::testing::Players(), h, {}).ByteSizeLong(), 0u);
    slot::BuyFreeReq buy;
    buy.set_bet(2);
    buy.set_count(1);
    buy.set_buybonus(20);
    EXPECT_EQ(kz4::method::BuyFree(kz4::method::testing::Players(), h, buy).ByteSizeLong(), 0u);
    slot::PlayerSelectReq sel;
    sel.set_select(1);
    EXPECT_EQ(kz4::method::PlayerSelect(kz4::method::testing::Players(), h, sel).ByteSizeLong(),
              0u);
    // Empty replies alone would not show that nothing was booked, so the record is checked too: no
    // purchase was registered and Status is still 1.
    EXPECT_EQ(dbo::Get(p.Rec->FreeSpCount), 0);
    EXPECT_EQ(dbo::Get(p.Rec->Status), 1);
}

TEST_F(Spin, UndrawableSpinChangesNothing) {
    auto p = NewPlayer();
    dbo::Set(p.Rec->FgCount, 3);
    dbo::Set(p.Rec->Select, 9);  // no such free reel set
    dbo::Set(p.Rec->SpinType, 0);
    slot::SpinRet ret;
    const std::string log = captured(
        [&] { ret = kz4::method::Spin(kz4::method::testing::Game(reels), p.Headers(), bet(2)); });
    EXPECT_EQ(ret.err(), "server.busy");
    EXPECT_NE(log.find("dc nil"), std::string::npos);
    // A played free game would have set SpinType to 1 and lowered FgCount to 2, so the old values
    // show that the refusal came before any booking.
    EXPECT_EQ(dbo::Get(p.Rec->SpinType), 0);
    EXPECT_EQ(dbo::Get(p.Rec->FgCount), 3);
    EXPECT_EQ(dbo::Get(p.Rec->SpinCount), 0);
}

// Every field a spin books, to tell that a refused spin changed nothing.
auto booked(const game::logic::Slot& rec) {
    // The tuple holds copies, so a later spin cannot alter the snapshot. A field that spins begin
    // to book must be added here, or a refusal that changes it would go unnoticed.
    return std::make_tuple(dbo::Get(rec.Balance), dbo::Get(rec.RealBalance),
                           dbo::Get(rec.SpinBalance), dbo::Get(rec.WinBalance),
                           dbo::Get(rec.SpinCount), dbo::Get(rec.WinCount), dbo::Get(rec.FgCount),
                           dbo::Get(rec.FreeSpCount), dbo::Get(rec.Select), dbo::Get(rec.Status),
                           dbo::Get(rec.SpinType), dbo::Get(rec.Bet),
                           std::string(dbo::Get(rec.Data)));
}

TEST_F(Spin, AmountsThatWouldNotBeFiniteAreRefused) {
    reels = fixture(true);  // every spin wins 40 pay units: 4/3 of the bet
    const double max = std::numeric_limits<double>::max();

    struct Case {
        const char* name;
        double balance, spinBalance, storedBet, bet;
        int64_t fgCount, freeSpCount;
    };

    // The largest double is about 1.8e308. First case: 1.8e308 - 1e308 + 1.33e308 is about
    // 2.13e308, too large. Second: 4/3 of the largest double. Third: 20 times 1e308. Fourth: the
    // balance would end at 1.33e308, which is in range, but SpinBalance would have to hold the
    // largest double plus 1e308.
    const Case cases[] = {
        {"the win overflows the balance", max, 0, 2, 1e308, 0, 0},
        {"the last free game's win overflows", 100000, 0, max, max, 1, 0},
        {"a purchase's price overflows", max, 0, 1e308, 1e308, 0, 1},
        {"the stakes counter overflows", 1e308, max, 2, 1e308, 0, 0},
    };
    for (const Case& c : cases) {
        auto p = NewPlayer();
        dbo::Set(p.Rec->Balance, c.balance);
        dbo::Set(p.Rec->SpinBalance, c.spinBalance);
        // The free game plays at this bet and the purchase needs it to equal the request's. In the
        // two ordinary cases it is 2, unlike the 1e308 asked for, so the snapshot would show if a
        // refused bet were stored.
        dbo::Set(p.Rec->Bet, c.storedBet);
        dbo::Set(p.Rec->FgCount, c.fgCount);
        dbo::Set(p.Rec->FreeSpCount, c.freeSpCount);
        if (c.fgCount > 0) {
            // The feature's last spin would end it and move the choice back to -1.
            dbo::Set(p.Rec->Select, 1);
            dbo::Set(p.Rec->Status, 2);
            dbo::Set(p.Rec->Data, "{\"fsci\":1}");
        }
        if (c.freeSpCount > 0) {
            dbo::Set(p.Rec->SpinType, 2);
        }
        // Taken after the setup above, so that the spin is the one thing between the two
        // snapshots.
        const auto before = booked(*p.Rec);
        slot::SpinRet ret;
        const std::string log = captured([&] {
            ret = kz4::method::Spin(kz4::method::testing::Game(reels), p.Headers(), bet(c.bet));
        });
        EXPECT_EQ(ret.err(), "server.bhf") << c.name;
        EXPECT_EQ(ret.ByteSizeLong(), ret.err().size() + 2) << c.name;  // only err is set
        EXPECT_NE(log.find("bet error"), std::string::npos) << c.name << log;
        EXPECT_TRUE(booked(*p.Rec) == before) << c.name;
    }

    // The largest balance the development controls set plays all in as usual.
    auto p = NewPlayer();
    dbo::Set(p.Rec->Balance, 1e12);
    const auto ret = kz4::method::Spin(kz4::method::testing::Game(reels), p.Headers(), bet(1e12));
    EXPECT_EQ(ret.err(), "");
    // 1e12 - 1e12 + 4/3 of 1e12. The third is not exact in binary, hence the comparison with a
    // tolerance, while the stake counter below is exact.
    EXPECT_DOUBLE_EQ(ret.balance(), 4e12 / 3);
    EXPECT_EQ(dbo::Get(p.Rec->SpinBalance), 1e12);
}

TEST_F(Spin, SpinsOfOnePlayerAreBookedOneAfterTheOther) {
    auto p = NewPlayer();
    constexpr int perThread = 200;
    std::vector<std::thread> threads;
    threads.reserve(2);
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < perThread; ++i) {
                // Whole bets without a win keep the sums exact. If two spins read the same old
                // balance and both wrote back, a count or a stake would be missing from the totals
                // below.
                kz4::method::Spin(kz4::method::testing::Game(reels), p.Headers(), bet(1));
            }
        });
    }
    // Both threads must have ended before the totals are read, and before p goes out of scope, as
    // they hold it by reference.
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(dbo::Get(p.Rec->SpinCount), 2 * perThread);
    EXPECT_EQ(dbo::Get(p.Rec->Balance), 100000 - 2 * perThread);
    EXPECT_EQ(dbo::Get(p.Rec->SpinBalance), 2 * perThread);
}

// Quick spins of one player share milliseconds, yet each gets its own order id: the ids keep
// the uid-then-milliseconds form and strictly increase.
TEST_F(Spin, OrderIdsOfOnePlayerStrictlyIncrease) {
    auto p = NewPlayer();
    const std::string& uid = p.Uid;
    const int64_t start = utils::NowUnixMillis();
    int64_t last = 0;
    constexpr int spins = 200;
    for (int i = 0; i < spins; ++i) {
        const std::string id =
            kz4::method::Spin(kz4::method::testing::Game(reels), p.Headers(), bet(1)).orderid();
        // An assertion that stops the test, because the substr below is meaningful only when the
        // id begins with the user id.
        ASSERT_EQ(id.rfind(uid, 0), 0u) << id;
        // What follows the user id is a time in milliseconds written in base 32.
        const int64_t ms = std::stoll(id.substr(uid.size()), nullptr, 32);
        EXPECT_GT(ms, last) << id;
        EXPECT_GE(ms, start) << id;
        last = ms;
    }
    // Never further ahead of the clock than the spins it had to make room for.
    EXPECT_LE(last, utils::NowUnixMillis() + spins);
}

}  // namespace
