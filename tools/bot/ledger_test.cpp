/*
 * Tests of the bot's ledger, run on hand-made screens and replies with no server behind them. The
 * usual path is a player's: PlanSpin works out a spin from the ledger, BookSpin or another Book
 * function changes the ledger, and a reply is checked against it, an empty list meaning that they
 * agree. Amounts are compared with EXPECT_EQ, so a slip in the last decimal fails. Steps on one
 * ledger build on each other and depend on their order.
 */
#include "tools/bot/ledger.h"

#include <gtest/gtest.h>

namespace {

using tools::bot::Ledger;
using tools::bot::Screen;
using tools::bot::SpinPlan;

Screen screen(double totalWinGold, bool scatter = false) {
    Screen s;
    s.WinGold = totalWinGold;
    s.TotalWinGold = totalWinGold;
    s.IsScatter = scatter;
    return s;
}

// A free screen: its own win in tumbleWinGold, the feature's running total in totalWinGold.
Screen freeScreen(double ownWin, double runningTotal, int64_t left, bool scatter = false) {
    Screen s;
    // The spin's own win goes into both win fields and the running total is kept apart, so a test
    // can tell which of them was credited.
    s.WinGold = ownWin;
    s.TumbleWinGold = ownWin;
    s.TotalWinGold = runningTotal;
    s.FreeSpins = left;
    s.IsFree = true;
    s.IsScatter = scatter;
    return s;
}

TEST(Ledger, PlanSpinCostAndBet) {
    struct Case {
        const char* name;
        Ledger l;
        double bet;
        SpinPlan want;
    };

    Ledger fresh;
    Ledger freeGame;
    freeGame.FgCount = 10;
    Ledger bought;
    bought.FreeSpCount = 1;
    Ledger boughtInFree = bought;
    boughtInFree.FgCount = 3;
    Ledger poor;
    poor.Balance = 1;
    Ledger realOnly;
    realOnly.Balance = 0;
    realOnly.RealBalance = 5;
    Ledger poorFree = poor;
    poorFree.FgCount = 2;
    // Fields left out of a wanted plan are zero or false and are compared too. A purchase spin
    // costs 2 × 20 = 40 and needs the stored bet of 2: at 3 the same ledger plays an ordinary paid
    // spin and keeps its series.
    const Case cases[] = {
        {"paid spin", fresh, 3, {.Bet = 3, .Cost = 3}},
        {"free spin at the stored bet", freeGame, 5, {.Bet = 2, .Cost = 0, .Free = true}},
        {"purchase spin", bought, 2, {.Bet = 2, .Cost = 40, .Purchase = true}},
        {"other bet is no purchase", bought, 3, {.Bet = 3, .Cost = 3}},
        {"purchase paid in a free game",
         boughtInFree,
         2,
         {.Bet = 2, .Cost = 40, .Purchase = true, .Free = true}},
        {"neither balance covers", poor, 2, {.Bet = 2, .Cost = 2, .Refused = true}},
        {"RealBalance alone covers", realOnly, 2, {.Bet = 2, .Cost = 2}},
        {"free spin needs no money", poorFree, 2, {.Bet = 2, .Cost = 0, .Free = true}},
    };
    for (const Case& c : cases) {
        const SpinPlan got = tools::bot::PlanSpin(c.l, c.bet);
        EXPECT_EQ(got.Bet, c.want.Bet) << c.name;
        EXPECT_EQ(got.Cost, c.want.Cost) << c.name;
        EXPECT_EQ(got.Purchase, c.want.Purchase) << c.name;
        EXPECT_EQ(got.Free, c.want.Free) << c.name;
        EXPECT_EQ(got.Refused, c.want.Refused) << c.name;
    }
}

TEST(Ledger, BookSpinRoundsTheWinAndPicksTheBalance) {
    Ledger l;
    // 10 bet-scaled units credit 1/3, rounded to nine decimals; Balance pays and takes it.
    SpinPlan plan = tools::bot::PlanSpin(l, 2);
    EXPECT_EQ(tools::bot::BookSpin(l, plan, screen(10)), 0.333333333);
    EXPECT_EQ(l.Balance, 99998.333333333);
    EXPECT_EQ(l.RealBalance, 0);

    // A free spin costs 0, which RealBalance always covers: the win lands there.
    l.FgCount = 2;
    plan = tools::bot::PlanSpin(l, 2);
    EXPECT_EQ(tools::bot::BookSpin(l, plan, freeScreen(375, 375, 1)), 12.5);
    EXPECT_EQ(l.RealBalance, 12.5);
    EXPECT_EQ(l.Balance, 99998.333333333);
    EXPECT_EQ(tools::bot::Total(l), 99998.333333333 + 12.5);

    // The feature's last spin credits its own win, not the running total.
    plan = tools::bot::PlanSpin(l, 2);
    // 30 / 30 = 1, which takes RealBalance from 12.5 to 13.5; crediting the running total would
    // add 405 / 30 = 13.5 instead.
    EXPECT_EQ(tools::bot::BookSpin(l, plan, freeScreen(30, 405, 0)), 1);
    EXPECT_EQ(l.RealBalance, 13.5);

    // Once RealBalance covers a paid spin it pays for it.
    plan = tools::bot::PlanSpin(l, 2);
    tools::bot::BookSpin(l, plan, screen(0));
    EXPECT_EQ(l.RealBalance, 11.5);
    EXPECT_EQ(l.Balance, 99998.333333333);
}

// Takes one player through a trigger, a choice, a feature that triggers again, and the second
// feature. ScatterNum and Queued move apart: a choice uses up ScatterNum at once, while the queued
// screen stays until the feature it started is over.
TEST(Ledger, FreeGameCycleWithRetrigger) {
    Ledger l;
    tools::bot::BookSpin(l, tools::bot::PlanSpin(l, 1), screen(125, true));
    EXPECT_EQ(l.Status, 1);
    EXPECT_EQ(l.ScatterNum, 1);
    EXPECT_EQ(l.Queued, 1);

    slot::PlayerSelectRet ret;
    ret.set_select(5);
    ret.set_custom("5");
    EXPECT_TRUE(tools::bot::BookPlayerSelect(l, 5, ret).empty());
    EXPECT_EQ(l.FgCount, 10);
    EXPECT_EQ(l.Select, 5);
    EXPECT_EQ(l.Status, 2);
    EXPECT_EQ(l.ScatterNum, 0);

    // Ten spins, with 9 down to 0 left after each; the one that leaves 4 is the sixth and brings
    // the scatter. Queued goes from 1 to 2 there and back to 1 at the end.
    for (int left = 9; left >= 0; --left) {
        tools::bot::BookSpin(l, tools::bot::PlanSpin(l, 1), freeScreen(0, 0, left, left == 4));
    }
    // The retrigger queued its screen; the finished feature's screen left; a choice reopens.
    EXPECT_EQ(l.FgCount, 0);
    EXPECT_EQ(l.Select, -1);
    EXPECT_EQ(l.Queued, 1);
    EXPECT_EQ(l.ScatterNum, 1);
    EXPECT_EQ(l.Status, 1);

    ret.set_select(1);
    ret.set_custom("1");
    EXPECT_TRUE(tools::bot::BookPlayerSelect(l, 1, ret).empty());
    EXPECT_EQ(l.FgCount, 25);
    for (int left = 24; left >= 0; --left) {
        tools::bot::BookSpin(l, tools::bot::PlanSpin(l, 1), freeScreen(0, 0, left));
    }
    EXPECT_EQ(l.Status, 2);  // no choice left to make
    EXPECT_EQ(l.Queued, 0);

    // A choice with nothing pending is refused and changes nothing.
    slot::PlayerSelectRet refused;
    refused.set_err("no free mode");
    EXPECT_TRUE(tools::bot::BookPlayerSelect(l, 3, refused).empty());
    EXPECT_EQ(l.FgCount, 0);
    // ret still holds the accepted answer to choice 1, so with nothing pending it must come back
    // as a mismatch.
    EXPECT_FALSE(tools::bot::BookPlayerSelect(l, 3, ret).empty());
}

TEST(Ledger, PurchaseAcceptance) {
    struct Case {
        const char* name;
        Ledger l;
        double bet;
        int64_t count;
        bool accepted;
    };

    Ledger fresh;
    Ledger pending;
    pending.Status = 1;
    Ledger freeLeft;
    freeLeft.FgCount = 4;
    Ledger chosenNoneLeft;
    // Status remains 2 once a feature is over; with no free spins left that must not block a
    // purchase.
    chosenNoneLeft.Status = 2;
    Ledger realCovers;
    realCovers.Balance = 10;
    // The price is 2 × 20 = 40, so RealBalance covers it to the exact amount, and that is enough.
    realCovers.RealBalance = 40;
    const Case cases[] = {
        {"one series", fresh, 2, 1, true},
        {"no series", fresh, 2, 0, false},
        {"negative count", fresh, 2, -1, false},
        {"negative bet", fresh, -2, 1, false},
        {"price above both balances", fresh, 2000, 3, false},
        {"choice pending", pending, 2, 1, false},
        {"free spins left", freeLeft, 2, 1, false},
        {"feature over", chosenNoneLeft, 2, 1, true},
        {"RealBalance covers", realCovers, 2, 1, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tools::bot::PurchaseAccepted(c.l, c.bet, c.count), c.accepted) << c.name;
    }

    Ledger l;
    slot::BuyFreeRet ret;
    ret.set_bet(3);
    ret.set_count(2);
    ret.set_buybonus(20);
    EXPECT_TRUE(tools::bot::BookBuyFree(l, 3, 2, ret).empty());
    EXPECT_EQ(l.FreeSpCount, 2);
    EXPECT_EQ(l.Bet, 3);
    // A refused purchase shows the record unchanged: the same reply fits, a moved bet does not.
    EXPECT_TRUE(tools::bot::BookBuyFree(l, 5, 0, ret).empty());
    // The ledger still holds bet 3 and two series, so a reply showing 5 is wrong in one field.
    ret.set_bet(5);
    EXPECT_EQ(tools::bot::BookBuyFree(l, 5, 0, ret).size(), 1u);
}

// A bought series at the stored bet costs 2 × 20 = 40, so a balance of 30 cancels it and 40, the
// boundary, keeps it. The cancellation is booked before the reply is checked.
TEST(Ledger, GetInfoCancelsAPurchaseNoBalanceCovers) {
    for (double balance : {30.0, 40.0}) {
        Ledger l;
        l.Balance = balance;
        l.FreeSpCount = 1;
        slot::GetInfoRet ret;
        ret.set_uid("100001");
        ret.set_balance(balance);
        ret.set_bet(2);
        ret.set_buybonus(20);
        EXPECT_TRUE(tools::bot::BookGetInfo(l, "100001", ret).empty()) << balance;
        EXPECT_EQ(l.FreeSpCount, balance < 40 ? 0 : 1) << balance;
    }
}

TEST(Ledger, CheckSpinNamesEveryWrongField) {
    Ledger l;
    const SpinPlan plan = tools::bot::PlanSpin(l, 2);
    const Screen s = screen(60);
    tools::bot::BookSpin(l, plan, s);
    slot::SpinRet ret;
    ret.set_balance(100000);  // 60 / 30 = 2 won, 2 paid
    ret.set_bet(2);
    ret.set_mul(30);
    ret.set_orderid("o1");
    EXPECT_TRUE(tools::bot::CheckSpin(l, plan, ret, s).empty());

    // Off by one in the ninth decimal, which must be reported, as there is no tolerance; free
    // claims 3 spins where the ledger has none.
    ret.set_balance(100000.000000001);
    ret.set_free(3);
    ret.set_mul(31);
    const auto found = tools::bot::CheckSpin(l, plan, ret, s);
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].Field, "spin.balance");
    EXPECT_EQ(found[1].Field, "spin.free");
    EXPECT_EQ(found[2].Field, "spin.mul");

    // A refusal the ledger foresaw is "server.bz" with nothing else.
    Ledger poor;
    poor.Balance = 1;
    const SpinPlan refused = tools::bot::PlanSpin(poor, 2);
    slot::SpinRet bz;
    bz.set_err("server.bz");
    EXPECT_TRUE(tools::bot::CheckSpin(poor, refused, bz, std::nullopt).empty());
    // An empty reply where a refusal was foreseen gives one mismatch, not one for each unset
    // field.
    EXPECT_EQ(tools::bot::CheckSpin(poor, refused, slot::SpinRet(), std::nullopt).size(), 1u);
}

TEST(Ledger, CheckGetFreeInfoReportsBalanceAlone) {
    Ledger l;
    EXPECT_TRUE(tools::bot::CheckGetFreeInfo(l, slot::GetFreeInfoRet()).empty());
    l.Status = 1;
    l.Queued = 1;
    l.Balance = 90;
    l.RealBalance = 10;
    slot::GetFreeInfoRet ret;
    ret.set_status(1);
    ret.set_balance(90);
    ret.set_bet(2);
    ret.set_spinlist(R"({"si":[{"cards":[[13]],"isScatter":true}]})");
    EXPECT_TRUE(tools::bot::CheckGetFreeInfo(l, ret).empty());
    // 100 is Balance plus RealBalance, which spin and getInfo report but this route must not; a
    // null list counts as 0 screens against the 1 queued.
    ret.set_balance(100);
    ret.set_spinlist(R"({"si":null})");
    const auto found = tools::bot::CheckGetFreeInfo(l, ret);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].Field, "getFreeInfo.balance");
    EXPECT_EQ(found[1].Field, "getFreeInfo.spinList");
}

TEST(Ledger, ParseSpinListReadsTheOneScreen) {
    // The sample mixes number forms, 1.5e+06 and 999999.5, with members Screen has no field for,
    // which must not make the parse fail.
    const auto s = tools::bot::ParseSpinList(
        R"({"si":[{"cards":[[3,12,5],[3,3,1],[4,3,2],[6,6,6],[1,1,1]],"winGold":1.5e+06,)"
        R"("tumbleWinGold":0,"freeGold":0,"freeSpins":7,"gainedFreeSpins":0,)"
        R"("wonFreeSpins":false,"winCards":[[0,0]],"mul":40,"finalMul":40,)"
        R"("totalWinGold":999999.5,"isScatter":true,"isFree":true,"isFu":false}]})");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->WinGold, 1500000);
    EXPECT_EQ(s->TotalWinGold, 999999.5);
    EXPECT_EQ(s->FreeSpins, 7);
    EXPECT_TRUE(s->IsScatter);
    EXPECT_TRUE(s->IsFree);

    // Empty text, no si, no screen, two screens and text cut short: each must give nullopt, as a
    // spin reply carries exactly one screen.
    for (const char* bad : {"", "{}", R"({"si":[]})", R"({"si":[{},{}]})", R"({"si":[{)"}) {
        EXPECT_FALSE(tools::bot::ParseSpinList(bad)) << bad;
    }
    EXPECT_EQ(tools::bot::CountScreens(R"({"si":null})"), 0);
    EXPECT_EQ(tools::bot::CountScreens(R"({"si":[{},{}]})"), 2);
    EXPECT_FALSE(tools::bot::CountScreens(R"({"si":3})"));
}

}  // namespace
