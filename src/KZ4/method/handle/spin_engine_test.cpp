#include "src/KZ4/method/handle/spin_engine.h"

#include <string>

#include <gtest/gtest.h>

#include "lib/game/dbo/dbo.h"
#include "lib/game/logic/slot_registry.h"
#include "src/KZ4/json/unmarshal.h"

namespace kz4::method::handle {
namespace {

const Window noWin = {{1, 2, 3}, {4, 5, 6}, {1, 2, 3}, {4, 5, 6}, {8, 9, 10}};
const Window scatter3 = {{13, 1, 2}, {2, 13, 3}, {13, 4, 5}, {6, 6, 8}, {9, 10, 11}};
// "j" over three columns with the wild in the win: 40 pay units.
const Window wildWin = {{3, 12, 5}, {3, 3, 1}, {4, 3, 2}, {6, 6, 6}, {1, 1, 1}};
// The same 40 units with the wild outside the win.
const Window wildAside = {{3, 3, 5}, {3, 3, 1}, {4, 3, 2}, {6, 6, 6}, {12, 1, 1}};

// A reel set that shows exactly w: each strip is the window's column, all stop weight on its top.
kz4::config::AxisWeight showing(const Window& w) {
    std::vector<std::vector<int64_t>> weights;
    for (const auto& column : w) {
        std::vector<int64_t> cw(column.size(), 0);
        cw[0] = 1;
        weights.push_back(cw);
    }
    return kz4::config::newAxisWeight(w, weights, 3);
}

kz4::config::AxisConfig fixture(const Window& base, const Window& free, const Window& free2 = {}) {
    kz4::config::AxisConfig cfg;
    cfg.Reels.push_back(showing(base));
    for (int k = 1; k <= 5; ++k) {
        cfg.Reels.push_back(showing(k == 2 && !free2.empty() ? free2 : free));
        cfg.FreeGameMulPro[k] = {{k + 2, 1}};  // choice k multiplies by k + 2
    }
    cfg.FuMulPro = {{2, 1}};
    cfg.Weight = 1;
    return cfg;
}

// Scripted draws: every stop draw is 0 (the fixture's only stop); table draws return 0.
struct Draws {
    std::vector<std::string> streams;
    std::vector<int64_t> columnBounds;
    int proDraws = 0;

    SpinDraws get() {
        return SpinDraws{
            .Column =
                [this](int64_t bound, std::string_view name) {
                    streams.emplace_back(name);
                    columnBounds.push_back(bound);
                    return 0;
                },
            .Pro =
                [this](int64_t) {
                    ++proDraws;
                    return 0;
                },
        };
    }
};

json::ImagesItem screenA() {
    json::ImagesItem a;
    a.Mul = 125;
    a.IsScatter = true;
    return a;
}

TEST(SpinEngine, BaseSpinWithoutWin) {
    Draws d;
    const auto cfg = fixture(noWin, noWin);
    json::CustomData rec;
    rec.Idx = 4;
    rec.Tw = 7;
    const auto out = PlaySpin(cfg, 0, rec, 0, 2, 3, 0, d.get());
    ASSERT_TRUE(out);
    EXPECT_EQ(out->Win, 0);
    EXPECT_EQ(out->Mul, 0);
    EXPECT_EQ(out->FgCount, 0);
    EXPECT_EQ(out->Status, 2);
    EXPECT_FALSE(out->FeatureEnded);
    EXPECT_EQ(out->Record.Sstw, 0);
    EXPECT_EQ(out->Record.Idx, 0);
    EXPECT_EQ(out->Record.Tw, 7);  // a base spin without trigger keeps the feature fields
    EXPECT_EQ(d.streams, (std::vector<std::string>{"RealAxisCol1", "RealAxisCol2", "RealAxisCol3",
                                                   "RealAxisCol4", "RealAxisCol5"}));
    EXPECT_EQ(d.columnBounds, (std::vector<int64_t>{1, 1, 1, 1, 1}));
    EXPECT_EQ(out->Screen.TumbleWinGold, 0);
    EXPECT_FALSE(out->Screen.IsFree);
    EXPECT_EQ(*out->Screen.Cards, (std::vector<json::IntList>(noWin.begin(), noWin.end())));
}

TEST(SpinEngine, BaseSpinScatterTriggerAtBetThree) {
    Draws d;
    json::CustomData rec;
    rec.ScatterNum = 2;
    rec.SpinImage = std::vector<std::optional<json::ImagesItem>>{screenA(), screenA()};
    const auto out = PlaySpin(fixture(scatter3, noWin), 0, rec, 0, 0, 3, 0, d.get());
    ASSERT_TRUE(out);
    EXPECT_EQ(out->Screen.WinGold, 375);
    EXPECT_EQ(out->Screen.TotalWinGold, 375);
    EXPECT_EQ(out->Win, 12.5);
    EXPECT_EQ(out->Mul, 125);
    EXPECT_EQ(out->Record.ScatterNum, 3);
    ASSERT_TRUE(out->Record.SpinImage);
    ASSERT_EQ(out->Record.SpinImage->size(), 1u);
    EXPECT_EQ(out->Record.SpinImage->front(), out->Screen);
    EXPECT_EQ(out->Record.Tw, 375);
    EXPECT_EQ(out->Record.Sstw, 375);
    EXPECT_EQ(out->Record.TotalWin, 12.5);
    EXPECT_EQ(out->Status, 1);
    EXPECT_EQ(out->FgCount, 0);
}

TEST(SpinEngine, FreeSpinCountsDownOnTheChosenSet) {
    Draws d;
    json::CustomData rec;
    rec.Fsci = 2;
    rec.Tw = 100;
    rec.TotalWin = 5;
    // Set 2 shows the wild win; every other set shows nothing.
    const auto out = PlaySpin(fixture(noWin, noWin, wildWin), 0, rec, 10, 2, 3, 2, d.get());
    ASSERT_TRUE(out);
    EXPECT_EQ(out->FgCount, 9);
    EXPECT_EQ(out->Screen.FreeSpins, 9);
    EXPECT_TRUE(out->Screen.IsFree);
    // 40 units at bet 3 is 120, times the drawn multiplier 4 (choice 2's table).
    EXPECT_EQ(out->Screen.WinGold, 480);
    EXPECT_EQ(out->Screen.TumbleWinGold, 480);
    EXPECT_EQ(out->Screen.TotalWinGold, 580);
    EXPECT_EQ(out->Screen.Mul, 160);
    EXPECT_EQ(out->Screen.FinalMul, 4);
    EXPECT_EQ(out->Record.Tw, 580);
    EXPECT_EQ(out->Record.Sstw, 480);
    EXPECT_EQ(out->Record.TotalWin, 21);
    EXPECT_EQ(out->Win, 16);
    EXPECT_EQ(out->Mul, 160);
    EXPECT_EQ(out->Status, 2);
    EXPECT_EQ(d.proDraws, 1);
}

TEST(SpinEngine, WildMultiplierOnlyWhenTheWildWins) {
    struct Case {
        Window window;
        int proDraws;
        int64_t finalMul;
        double win;
    };

    // Worked amounts at bet 3 with multiplier 3 (choice 1): WinGold 360, Win 12, Mul 120.
    const Case cases[] = {
        {wildWin, 1, 3, 12},
        {wildAside, 0, 40, 4},
        // A fu prize and a scatter win without a wild among them: no multiplier.
        {{{13, 7, 2}, {2, 13, 3}, {13, 4, 5}, {6, 6, 8}, {9, 10, 7}},
         1,
         125 + 60,
         (125 + 60) / 10.0},
    };
    for (const Case& c : cases) {
        Draws d;
        json::CustomData rec;
        rec.Fsci = 1;
        const auto out = PlaySpin(fixture(noWin, c.window), 0, rec, 5, 2, 3, 1, d.get());
        ASSERT_TRUE(out);
        EXPECT_EQ(d.proDraws, c.proDraws);
        EXPECT_EQ(out->Screen.FinalMul, c.finalMul);
        EXPECT_EQ(out->Win, c.win);
        EXPECT_EQ(out->Mul, c.win * 10);
    }
}

TEST(SpinEngine, LastFreeSpinClosesTheFeature) {
    Draws d;
    json::CustomData rec;
    rec.Fsci = 1;
    rec.Tw = 375;
    rec.TotalWin = 12.5;
    rec.SpinImage = std::vector<std::optional<json::ImagesItem>>{screenA()};
    const auto out = PlaySpin(fixture(noWin, wildAside), 0, rec, 1, 2, 3, 1, d.get());
    ASSERT_TRUE(out);
    EXPECT_EQ(out->FgCount, 0);
    EXPECT_TRUE(out->FeatureEnded);
    EXPECT_EQ(out->Record.Tw, 0);
    ASSERT_TRUE(out->Record.SpinImage);
    EXPECT_TRUE(out->Record.SpinImage->empty());
    EXPECT_EQ(out->Status, 2);
    EXPECT_EQ(out->Record.TotalWin, 16.5);  // the feature's total stays
    EXPECT_EQ(out->Screen.TotalWinGold, 495);

    // A choice left unmade reopens the choice.
    rec.ScatterNum = 1;
    const auto pending = PlaySpin(fixture(noWin, wildAside), 0, rec, 1, 2, 3, 1, d.get());
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->Status, 1);
}

TEST(SpinEngine, RetriggerOnTheLastFreeSpin) {
    Draws d;
    json::CustomData rec;
    rec.Fsci = 1;
    rec.SpinImage = std::vector<std::optional<json::ImagesItem>>{screenA()};
    const auto out = PlaySpin(fixture(noWin, scatter3), 0, rec, 1, 2, 3, 1, d.get());
    ASSERT_TRUE(out);
    EXPECT_EQ(out->Record.ScatterNum, 1);
    ASSERT_TRUE(out->Record.SpinImage);
    ASSERT_EQ(out->Record.SpinImage->size(), 1u);
    EXPECT_EQ(out->Record.SpinImage->front(), out->Screen);  // the retrigger screen is first
    EXPECT_EQ(out->Status, 1);
    EXPECT_EQ(out->FgCount, 0);
    EXPECT_EQ(out->Record.Tw, 0);
}

TEST(SpinEngine, UndrawableSpinsAndBetZero) {
    Draws d;
    json::CustomData rec;
    rec.Fsci = 1;
    const auto cfg = fixture(noWin, wildWin);
    EXPECT_FALSE(PlaySpin(cfg, 0, rec, 3, 2, 3, 9, d.get()));   // set outside the list
    EXPECT_FALSE(PlaySpin(cfg, 0, rec, 3, 2, 3, -1, d.get()));  // no choice made
    auto shortSet = cfg;
    shortSet.Reels[0].AllWeight[4] = 0;
    EXPECT_FALSE(PlaySpin(shortSet, 0, rec, 0, 0, 3, 0, d.get()));
    EXPECT_TRUE(d.streams.empty());  // all found before any draw

    // A choice without a multiplier table fails only when a wild wins and the table is needed.
    rec.Fsci = 7;
    EXPECT_FALSE(PlaySpin(cfg, 0, rec, 3, 2, 3, 1, d.get()));
    const auto noWild = PlaySpin(fixture(noWin, wildAside), 0, rec, 3, 2, 3, 1, d.get());
    ASSERT_TRUE(noWild);
    EXPECT_EQ(noWild->FgCount, 2);

    const auto zero = PlaySpin(fixture(scatter3, noWin), 0, {}, 0, 0, 0, 0, d.get());
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->Mul, 0);
    EXPECT_EQ(zero->Win, 0);
}

class SpinLogic : public ::testing::Test {
protected:
    void SetUp() override {
        rec = players.New("KZ4", "engine-test");
    }

    // The draws a spin request makes, from the streams and randPro.
    std::optional<spin::SpinLogicRet> spin(const spin::SpinLogicReq& in,
                                           const kz4::config::ReelSet& reels) {
        return SpinLogicRealAxis(*rec, in, reels,
                                 StreamDraws(random, in.ops(), in.istest(), in.randomtype()));
    }

    game::logic::Registry players;
    GameRandom random;
    std::shared_ptr<game::logic::Slot> rec;
};

TEST_F(SpinLogic, StoredRecordThatIsNotJson) {
    const kz4::config::ReelSet reels = kz4::config::MakeReelSet(fixture(scatter3, noWin));
    game::dbo::Set(rec->Data, "not json");
    spin::SpinLogicReq in;
    in.set_bet(3);
    in.set_randomtype(2);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const auto ret = spin(in, reels);
    const std::string out =
        ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("unmarshal customData error"), std::string::npos) << out;
    ASSERT_TRUE(ret);
    EXPECT_EQ(ret->win(), 12.5);
    EXPECT_EQ(ret->status(), 1);
    json::CustomData stored;
    ASSERT_EQ(json::UnmarshalJSON(ret->data(), stored), "");
    EXPECT_EQ(stored.ScatterNum, 1);
    ASSERT_TRUE(stored.SpinImage);
    EXPECT_EQ(stored.SpinImage->size(), 1u);
    EXPECT_EQ(ret->spinlist().rfind("{\"si\":[{\"cards\":[[13,1,2],", 0), 0u) << ret->spinlist();
    // The engine writes no field but Select and Status, and those only at a feature's end.
    EXPECT_EQ(game::dbo::Get(rec->Data), "not json");
    EXPECT_EQ(game::dbo::Get(rec->Status), 0);
}

TEST_F(SpinLogic, EachSpinStartsFromTheStoredRecord) {
    const kz4::config::ReelSet reels = kz4::config::MakeReelSet(fixture(noWin, noWin));
    spin::SpinLogicReq in;
    in.set_bet(1);
    in.set_randomtype(2);
    auto first = spin(in, reels);
    ASSERT_TRUE(first);
    game::dbo::Set(rec->Data, first->data());
    const auto second = spin(in, reels);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->data(), first->data());
    // Another operation rewrites the record between two spins: the spin reads the new text.
    game::dbo::Set(rec->Data, "{\"scatterNum\":5,\"tw\":9}");
    const auto third = spin(in, reels);
    ASSERT_TRUE(third);
    json::CustomData after;
    ASSERT_EQ(json::UnmarshalJSON(third->data(), after), "");
    EXPECT_EQ(after.ScatterNum, 5);
    EXPECT_EQ(after.Tw, 9);
}

TEST_F(SpinLogic, LastFreeSpinWritesSelectAndStatus) {
    const kz4::config::ReelSet reels = kz4::config::MakeReelSet(fixture(noWin, noWin));
    game::dbo::Set(rec->FgCount, 1);
    game::dbo::Set(rec->Select, 3);
    game::dbo::Set(rec->Status, 2);
    game::dbo::Set(rec->Data, "{\"fsci\":3,\"scatterNum\":1}");
    spin::SpinLogicReq in;
    in.set_bet(1);
    in.set_select(3);
    in.set_randomtype(2);
    const auto ret = spin(in, reels);
    ASSERT_TRUE(ret);
    EXPECT_EQ(ret->fgcount(), 0);
    EXPECT_EQ(game::dbo::Get(rec->Select), -1);
    EXPECT_EQ(game::dbo::Get(rec->Status), 1);

    // A free spin that cannot be drawn leaves every field as it was.
    game::dbo::Set(rec->FgCount, 2);
    game::dbo::Set(rec->Select, 3);
    in.set_select(8);
    EXPECT_FALSE(spin(in, reels));
    EXPECT_EQ(game::dbo::Get(rec->Select), 3);
}

}  // namespace
}  // namespace kz4::method::handle
