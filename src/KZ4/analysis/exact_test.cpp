#include "src/KZ4/analysis/exact.h"

#include <array>
#include <cmath>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "src/KZ4/analysis/analysis_testing.h"
#include "src/KZ4/json/json.h"
#include "src/KZ4/method/handle/spin_engine.h"
#include "src/KZ4/method/handle/win_eval.h"

namespace kz4::analysis {
namespace {

using kz4::config::AxisConfig;
using kz4::config::AxisWeight;
using kz4::config::WeightTable;
using kz4::method::handle::PlaySpin;
using kz4::method::handle::SpinDraws;
using testing::fixture;
using testing::shippedReels;

// Expectations of one spin on a reel set, summed over every stop combination and every value of
// every weighted-table draw, each through the server's spin engine. Amounts in bets.
struct Brute {
    double Win = 0;
    double WinSquare = 0;
    double Hit = 0;      // P(win > 0)
    double Trigger = 0;  // P(scatter win)
    double Fu = 0;       // P(fu prize)
    double Wild = 0;     // P(a wild multiplier was drawn)
};

Brute bruteForce(const AxisConfig& cfg, size_t setIndex) {
    const AxisWeight& reels = cfg.Reels[setIndex];
    const bool free = setIndex > 0;
    Brute b;
    const std::array<int64_t, kz4::config::Columns>* stops = nullptr;  // the combination played
    std::vector<int64_t> script;
    std::vector<int64_t> bounds;
    const SpinDraws draws{
        .Column = [&](int64_t, std::string_view name) { return (*stops)[name.back() - '1']; },
        .Pro =
            [&](int64_t bound) {
                const size_t i = bounds.size();
                bounds.push_back(bound);
                return i < script.size() ? script[i] : 0;
            },
    };
    // Every sequence of table draws, depth first: a draw's bound is known once the draws before
    // it are fixed.
    auto explore = [&](auto&& self, double prob) -> void {
        bounds.clear();
        kz4::json::CustomData record;
        record.Fsci = static_cast<int64_t>(setIndex);
        auto out = PlaySpin(cfg, 0, record, free ? 3 : 0, free ? 2 : 0, 1.0,
                            static_cast<int64_t>(setIndex), draws);
        ASSERT_TRUE(out.has_value());
        if (bounds.size() > script.size()) {
            const int64_t bound = bounds[script.size()];
            for (int64_t v = 0; v < bound; ++v) {
                script.push_back(v);
                self(self, prob / static_cast<double>(bound));
                script.pop_back();
            }
            return;
        }
        b.Win += prob * out->Win;
        b.WinSquare += prob * out->Win * out->Win;
        b.Hit += out->Win > 0 ? prob : 0;
        b.Trigger += out->Screen.IsScatter ? prob : 0;
        b.Fu += out->Screen.IsFu ? prob : 0;
        b.Wild += bounds.size() > (out->Screen.IsFu ? 1u : 0u) ? prob : 0;
    };
    testing::forEachStopCombination(reels, [&](const auto& draws, double prob) {
        stops = &draws;
        explore(explore, prob);
    });
    return b;
}

constexpr double tolerance = 1e-9;

TEST(ExactFigures, FixtureIsServable) {
    EXPECT_EQ(kz4::config::CheckAxisConfig(fixture()), "");
}

TEST(ExactFigures, BaseGameMatchesEveryWindowThroughTheEngine) {
    const AxisConfig cfg = fixture();
    const ExactReport exact = AnalyseConfig(cfg);
    const Brute b = bruteForce(cfg, 0);
    ASSERT_GT(b.Trigger, 0);
    EXPECT_NEAR(exact.BaseRtp, b.Win, tolerance);
    EXPECT_NEAR(exact.BaseStdDev, std::sqrt(b.WinSquare - b.Win * b.Win), 1e-6);
    EXPECT_NEAR(exact.Base.HitProb, b.Hit, tolerance);
    EXPECT_NEAR(exact.Base.TriggerProb, b.Trigger, tolerance);
}

// Each free set against the engine under tables that isolate one figure at a time: a wild
// multiplier of 1 and a fu prize of 0 leave E[U]; a multiplier of 3 adds 2 E[U × D]; a prize of 1
// adds 30 P(F), times 3 where a wild is in the win. The fixture's own tables check the whole.
TEST(ExactFigures, FreeSetsMatchEveryWindowThroughTheEngine) {
    struct Tables {
        WeightTable Mul;
        WeightTable Fu;
    };

    const std::vector<Tables> tables = {
        {{{1, 1}}, {{0, 1}}}, {{{3, 1}}, {{0, 1}}}, {{{1, 1}}, {{1, 1}}}, {{{3, 1}}, {{1, 1}}}};
    for (size_t s = 1; s <= 5; ++s) {
        SCOPED_TRACE("free set " + std::to_string(s));
        AxisConfig cfg = fixture();
        const SetFigures f = AnalyseSet(cfg.Reels[s], true);
        for (const Tables& t : tables) {
            cfg.FreeGameMulPro[static_cast<int64_t>(s)] = t.Mul;
            cfg.FuMulPro = t.Fu;
            const Brute b = bruteForce(cfg, s);
            EXPECT_NEAR(FreeSpinWin(f, static_cast<double>(t.Mul.begin()->first),
                                    static_cast<double>(t.Fu.begin()->first)),
                        b.Win, tolerance);
            EXPECT_NEAR(f.TriggerProb, b.Trigger, tolerance);
            if (t.Mul.begin()->first == 1 && t.Fu.begin()->first == 0) {
                EXPECT_NEAR(f.MeanPaySquare / 900, b.WinSquare, 1e-6);
            }
            EXPECT_NEAR(f.FuProb, b.Fu, tolerance);
            EXPECT_NEAR(f.WildProb, b.Wild, tolerance);
            if (t.Fu.begin()->first == 0) {
                EXPECT_NEAR(f.HitProb, b.Hit, tolerance);
            }
        }
        ASSERT_GT(f.MeanPayWild, 0);
        ASSERT_GT(f.FuWildProb, 0);

        // The fixture's own tables, as this build walks them (sets 3, with the wild in column 0,
        // and 5, with the largest tables; the figures above already cover every set).
        if (s != 3 && s != 5) {
            continue;
        }
        const AxisConfig own = fixture();
        const ExactReport exact = AnalyseConfig(own);
        const ChoiceFigures& c = exact.Choices[s - 1];
        EXPECT_NEAR(FreeSpinWin(c.Set, c.Mul.Built, exact.Fu.Built), bruteForce(own, s).Win,
                    tolerance);
    }
}

// The draws getRandRangeKey maps to each key, for every draw value, against the effective weights.
TEST(ExactFigures, TableMeansFollowTheWeightedKeyDraw) {
    const std::vector<WeightTable> tables = {
        {{5, 1}}, {{2, 1}, {3, 1}}, {{1, 3}, {2, 1}, {7, 4}}, {{0, 2}, {4, 0}, {9, 5}, {3, 1}}};
    for (const WeightTable& t : tables) {
        int64_t total = 0;
        for (auto [k, w] : t) {
            total += w;
        }
        double sum = 0;
        for (int64_t r = 0; r < total; ++r) {
            sum += static_cast<double>(
                kz4::method::handle::getRandRangeKey(t, [r](int64_t) { return r; }));
        }
        const TableMeans m = AnalyseTable(t);
        EXPECT_NEAR(m.Built, sum / static_cast<double>(total), tolerance);
        EXPECT_LE(m.Min, m.Built);
        EXPECT_GE(m.Max, m.Built);
    }
    // Walked first, a key is returned for one draw more than its weight; walked last, one fewer.
    const TableMeans two = AnalyseTable({{2, 1}, {3, 1}});
    EXPECT_DOUBLE_EQ(two.Nominal, 2.5);
    EXPECT_DOUBLE_EQ(two.Min, 2.0);
    EXPECT_DOUBLE_EQ(two.Max, 3.0);
    const TableMeans three = AnalyseTable({{1, 3}, {2, 1}, {7, 4}});
    EXPECT_DOUBLE_EQ(three.Min, (1 * 3 + 2 * 1 + 7 * 4 - 6) / 8.0);
    EXPECT_DOUBLE_EQ(three.Max, (1 * 3 + 2 * 1 + 7 * 4 + 6) / 8.0);
    EXPECT_EQ(EffectiveWeights({3, 1, 4}), (std::vector<int64_t>{4, 1, 3}));
    EXPECT_EQ(EffectiveWeights({0, 2, 0}), (std::vector<int64_t>{1, 1, 0}));
}

// With one set the designed figures are its own; a second set weighs in by its draw weight.
TEST(DesignedRtp, WeighsEachSetAsASpinDrawsIt) {
    const AxisConfig a = fixture();
    const ExactReport ea = AnalyseConfig(a);
    const DesignedRtp one = Designed({a});
    EXPECT_DOUBLE_EQ(one.BaseGame, ea.BaseRtp);
    EXPECT_DOUBLE_EQ(one.RandomChoice, ea.RandomRtpBuilt);
    ASSERT_EQ(one.Choices.size(), 5u);
    EXPECT_DOUBLE_EQ(one.Choices[2].Rtp, ea.Choices[2].RtpBuilt);
    EXPECT_EQ(one.Choices[2].Spins, ea.Choices[2].Spins);

    AxisConfig b = shippedReels();
    b.Weight = 3;
    const ExactReport eb = AnalyseConfig(b);
    const DesignedRtp two = Designed({a, b});
    EXPECT_NEAR(two.RandomChoice, (ea.RandomRtpBuilt + 3 * eb.RandomRtpBuilt) / 4, tolerance);
    EXPECT_NEAR(two.Choices[4].Nominal, (ea.Choices[4].Rtp + 3 * eb.Choices[4].Rtp) / 4, tolerance);
    AxisConfig none = fixture();
    none.Weight = 0;
    EXPECT_THROW((void)Designed({none}), std::runtime_error);
}

// The shipped reel set returns 90.0% (to a tenth of a percent) whichever choice the player always
// takes, in every walk order of the multiplier tables the weighted draw may meet.
TEST(ShippedReels, EveryChoiceReturnsNinetyPercentInEveryWalkOrder) {
    const AxisConfig cfg = shippedReels();
    ASSERT_EQ(kz4::config::CheckAxisConfig(cfg), "");
    const ExactReport exact = AnalyseConfig(cfg);
    ASSERT_EQ(exact.Choices.size(), 5u);
    for (const ChoiceFigures& c : exact.Choices) {
        EXPECT_NEAR(c.Rtp, 0.90, 0.001) << "choice " << c.Choice;
        EXPECT_GE(c.RtpMin, 0.899) << "choice " << c.Choice;
        EXPECT_LE(c.RtpMax, 0.901) << "choice " << c.Choice;
        EXPECT_LE(c.RtpMin, c.Rtp) << "choice " << c.Choice;
        EXPECT_GE(c.RtpMax, c.Rtp) << "choice " << c.Choice;
    }
}

}  // namespace
}  // namespace kz4::analysis
