/*
 * Drives BuyFree and PlayerSelect through a registry and checks both the reply and the player's
 * record behind it. A test takes a player from NewPlayer, puts the record in the state it needs
 * with dbo::Set, sends one request under that player's headers, then reads the fields back through
 * p.Rec. Loops take a new player for each case, so one case's writes can't decide the next.
 * Refusals are checked on both sides: what the reply carries and which stored fields stayed as
 * they were.
 */
#include "src/KZ4/method/free_game.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "src/KZ4/json/marshal.h"
#include "src/KZ4/json/unmarshal.h"
#include "src/KZ4/method/method_testing.h"

namespace {

namespace dbo = game::dbo;
using kz4::method::testing::NewPlayer;

// The logger is set up once, before the first test of the suite, because refusal paths such as a
// wrong buybonus write to the log.
class FreeGame : public testing::Test {
protected:
    static void SetUpTestSuite() {
        kz4::method::testing::InitTestLogger();
    }
};

// The default bonus equals BuyBonus exactly, as the handler compares the two doubles with !=; a
// test passes another value only to reach that refusal.
slot::BuyFreeReq buy(double bet, int64_t count, double bonus = 20) {
    slot::BuyFreeReq req;
    req.set_bet(bet);
    req.set_count(count);
    req.set_buybonus(bonus);
    return req;
}

// The price is 1 * 2 * 20 = 40, which the balance covers. The balance still reads 100000
// afterwards because an accepted purchase writes only FreeSpCount, Bet and SpinType.
TEST_F(FreeGame, BuyRegistersWithoutCharging) {
    auto p = NewPlayer();
    auto ret = kz4::method::BuyFree(kz4::method::testing::Players(), p.Headers(), buy(2, 1));
    EXPECT_EQ(ret.bet(), 2);
    EXPECT_EQ(ret.count(), 1);
    EXPECT_EQ(ret.buybonus(), 20);
    EXPECT_EQ(dbo::Get(p.Rec->FreeSpCount), 1);
    EXPECT_EQ(dbo::Get(p.Rec->SpinType), 2);
    EXPECT_EQ(game::logic::GetBalance(*p.Rec), 100000);
}

// Comparing serialized bytes also proves that bet and count were left unset: the handler returns
// before the save callback that fills them in.
TEST_F(FreeGame, WrongBuyBonusOnlyReportsTheServersOwn) {
    auto p = NewPlayer();
    auto ret = kz4::method::BuyFree(kz4::method::testing::Players(), p.Headers(), buy(2, 1, 19.5));
    slot::BuyFreeRet want;
    want.set_buybonus(20);
    EXPECT_EQ(ret.SerializeAsString(), want.SerializeAsString());
    EXPECT_EQ(dbo::Get(p.Rec->FreeSpCount), 0);
}

TEST_F(FreeGame, UnaffordableOrUnplayableBetsAreRefusedSilently) {
    // With a count of 3, a bet of 2000 costs 120000, above the 100000 held. A bet of -1 costs -60,
    // which a balance comparison alone would accept, so the check on the bet itself has to refuse
    // it.
    const double bets[] = {2000, -1, std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::infinity()};
    for (double bet : bets) {
        auto p = NewPlayer();
        auto ret = kz4::method::BuyFree(kz4::method::testing::Players(), p.Headers(), buy(bet, 3));
        EXPECT_EQ(ret.bet(), 2) << bet;
        EXPECT_EQ(ret.count(), 0) << bet;
        EXPECT_EQ(ret.buybonus(), 20) << bet;
        EXPECT_EQ(dbo::Get(p.Rec->Bet), 2) << bet;
        EXPECT_EQ(dbo::Get(p.Rec->SpinType), 0) << bet;
    }
}

TEST_F(FreeGame, PriceThatIsNotFiniteIsRefusedWhateverTheBalance) {
    const double max = std::numeric_limits<double>::max();
    const double inf = std::numeric_limits<double>::infinity();

    struct Case {
        double balance, bet;
        int64_t count;
    };

    const Case cases[] = {
        {max, 1e307, 1},  // 20 times the bet overflows
        {inf, 1e307, 1},  // an infinite balance covers it only on paper
        {inf, 1e300, std::numeric_limits<int64_t>::max()},
    };
    for (const Case& c : cases) {
        auto p = NewPlayer();
        // Raising Balance alone is enough, since a purchase passes when either of the two balances
        // covers the price.
        dbo::Set(p.Rec->Balance, c.balance);
        auto ret =
            kz4::method::BuyFree(kz4::method::testing::Players(), p.Headers(), buy(c.bet, c.count));
        EXPECT_EQ(ret.bet(), 2) << c.balance << " " << c.bet;
        EXPECT_EQ(ret.count(), 0) << c.balance << " " << c.bet;
        EXPECT_EQ(dbo::Get(p.Rec->FreeSpCount), 0);
        EXPECT_EQ(dbo::Get(p.Rec->SpinType), 0);
    }
}

TEST_F(FreeGame, WrongGameTypeIsRefused) {
    auto p = NewPlayer();
    EXPECT_EQ(kz4::method::BuyFree(kz4::method::testing::Players(), p.Headers("KZ5"), buy(2, 1))
                  .ByteSizeLong(),
              0u);
    slot::PlayerSelectReq sel;
    sel.set_select(1);
    // A pending choice is set up so that a request that got past the game type check would show,
    // by moving Status to 2.
    dbo::Set(p.Rec->Status, 1);
    EXPECT_EQ(kz4::method::PlayerSelect(kz4::method::testing::Players(), p.Headers("KZ5"), sel)
                  .ByteSizeLong(),
              0u);
    EXPECT_EQ(dbo::Get(p.Rec->Status), 1);
}

// Only Status 1 means a choice is pending. The byte comparison shows that the refusal doesn't echo
// select.
TEST_F(FreeGame, SelectWithoutPendingChoice) {
    for (int64_t status : {0, 2}) {
        auto p = NewPlayer();
        dbo::Set(p.Rec->Status, status);
        slot::PlayerSelectReq sel;
        sel.set_select(3);
        auto ret = kz4::method::PlayerSelect(kz4::method::testing::Players(), p.Headers(), sel);
        slot::PlayerSelectRet want;
        want.set_err("no free mode");
        EXPECT_EQ(ret.SerializeAsString(), want.SerializeAsString());
        EXPECT_EQ(dbo::Get(p.Rec->Status), status);
    }
}

struct SelectCase {
    int32_t choice;
    int64_t wantFgCount;
};

// One earned choice is spent, so ScatterNum goes from 1 to 0. Choice 7 has no free spins assigned
// and yields 0, yet it is stored and closes the state like the others. Tw isn't touched by the
// handler; 375 must survive the record's decoding and encoding.
TEST_F(FreeGame, SelectAppliesTheChoice) {
    for (const SelectCase c :
         {SelectCase{3, 15}, SelectCase{1, 25}, SelectCase{5, 10}, SelectCase{7, 0}}) {
        auto p = NewPlayer();
        kz4::json::CustomData cd;
        cd.ScatterNum = 1;
        cd.Tw = 375;
        dbo::Set(p.Rec->Data, kz4::json::MarshalJSON(cd));
        dbo::Set(p.Rec->Status, 1);
        slot::PlayerSelectReq sel;
        sel.set_select(c.choice);
        sel.set_orderid("o-1");
        auto ret = kz4::method::PlayerSelect(kz4::method::testing::Players(), p.Headers(), sel);
        EXPECT_EQ(ret.err(), "");
        EXPECT_EQ(ret.select(), c.choice);
        EXPECT_EQ(ret.orderid(), "o-1");
        EXPECT_EQ(ret.custom(), std::to_string(c.choice));
        EXPECT_EQ(dbo::Get(p.Rec->FgCount), c.wantFgCount) << c.choice;
        EXPECT_EQ(dbo::Get(p.Rec->Select), c.choice);
        EXPECT_EQ(dbo::Get(p.Rec->Status), 2);
        kz4::json::CustomData stored;
        ASSERT_EQ(kz4::json::UnmarshalJSON(dbo::Get(p.Rec->Data), stored), "");
        EXPECT_EQ(stored.Fsci, c.choice);
        EXPECT_EQ(stored.ScatterNum, 0);
        EXPECT_EQ(stored.Tw, 375);
    }
}

// ScatterNum is left at its default, so the requested 4 is not applied: custom reports the stored
// Fsci of 2, and FgCount and Select keep their values while Status still moves to 2.
TEST_F(FreeGame, SelectWithNoEarnedChoiceOnlyClosesTheState) {
    auto p = NewPlayer();
    kz4::json::CustomData cd;
    cd.Fsci = 2;
    dbo::Set(p.Rec->Data, kz4::json::MarshalJSON(cd));
    dbo::Set(p.Rec->Status, 1);
    slot::PlayerSelectReq sel;
    sel.set_select(4);
    auto ret = kz4::method::PlayerSelect(kz4::method::testing::Players(), p.Headers(), sel);
    EXPECT_EQ(ret.custom(), "2");
    EXPECT_EQ(dbo::Get(p.Rec->FgCount), 0);
    EXPECT_EQ(dbo::Get(p.Rec->Select), 0);
    EXPECT_EQ(dbo::Get(p.Rec->Status), 2);
}

}  // namespace
