#include <cmath>
#include <limits>
#include <map>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "src/KZ4/config/axis.h"
#include "src/KZ4/json/json.h"
#include "src/KZ4/method/handle/spin_engine.h"
#include "src/KZ4/method/handle/win_eval.h"
#include "tools/math/exact.h"
#include "tools/math/monte_carlo.h"
#include "tools/math/report.h"

namespace tools::math {
namespace {

using kz4::config::AxisConfig;
using kz4::config::AxisWeight;
using kz4::config::WeightTable;
using kz4::method::handle::PlaySpin;
using kz4::method::handle::SpinDraws;

AxisWeight set(std::vector<std::vector<int64_t>> reel, std::vector<std::vector<int64_t>> weights) {
    return kz4::config::newAxisWeight(std::move(reel), std::move(weights), 3);
}

// A small configuration (five or six stops per column) that meets every rule of the evaluation:
// ways runs of 3, 4 and 5 columns, the wild inside and outside winning runs (and, in set 3, in
// column 0, where its own run pays nothing), scatter runs, the fu prize by a fu run and by a lone
// fu in columns 0 and 4, stops of weight 0 and of unequal weights.
AxisConfig fixture() {
    AxisConfig cfg;
    cfg.Reels.push_back(set(
        {{13, 1, 7, 3, 5},
         {1, 12, 13, 3, 7},
         {3, 1, 13, 7, 12, 2},
         {7, 3, 12, 1, 5},
         {1, 7, 3, 13, 12}},
        {{1, 1, 3, 2, 2}, {1, 1, 1, 4, 2}, {2, 2, 1, 1, 1, 3}, {1, 1, 1, 1, 0}, {1, 1, 2, 1, 1}}));
    cfg.Reels.push_back(set(
        {{7, 1, 13, 3, 7}, {7, 12, 3, 1, 2}, {3, 7, 1, 13, 12}, {7, 2, 12, 1, 3}, {7, 3, 1, 5, 2}},
        {{2, 1, 1, 3, 1}, {1, 1, 2, 3, 1}, {1, 2, 2, 1, 1}, {1, 2, 1, 1, 1}, {1, 3, 1, 1, 1}}));
    cfg.Reels.push_back(set(
        {{9, 7, 1, 13, 2}, {12, 9, 3, 1, 7}, {9, 1, 12, 7, 13}, {9, 12, 7, 2, 3}, {2, 9, 12, 7, 1}},
        {{3, 1, 2, 1, 2}, {1, 2, 2, 2, 1}, {2, 2, 1, 1, 1}, {1, 1, 2, 1, 2}, {1, 1, 1, 2, 1}}));
    cfg.Reels.push_back(
        set({{12, 7, 1, 13, 4},
             {4, 12, 7, 1, 3},
             {12, 4, 1, 7, 13},
             {4, 7, 12, 1, 2},
             {7, 4, 1, 12, 3}},
            {{1, 2, 2, 1, 2}, {2, 1, 1, 2, 1}, {1, 2, 2, 1, 1}, {2, 1, 1, 1, 1}, {1, 1, 2, 1, 1}}));
    cfg.Reels.push_back(set(
        {{11, 7, 13, 1, 6},
         {6, 11, 12, 7, 13},
         {11, 6, 7, 13, 1},
         {12, 11, 6, 7, 1},
         {7, 6, 11, 1, 12}},
        {{1, 1, 1, 20, 20}, {1, 2, 1, 1, 1}, {2, 1, 2, 1, 1}, {1, 2, 1, 1, 1}, {2, 1, 1, 1, 1}}));
    cfg.Reels.push_back(set(
        {{7, 7, 2, 13, 8},
         {8, 12, 7, 2, 13},
         {7, 8, 12, 2, 13},
         {8, 7, 2, 12, 1},
         {7, 2, 8, 1, 12}},
        {{20, 1, 1, 1, 20}, {2, 1, 2, 1, 1}, {1, 2, 1, 1, 1}, {1, 1, 2, 1, 1}, {1, 2, 1, 1, 1}}));
    cfg.FreeGameMulPro = {{1, {{1, 3}, {2, 1}}},
                          {2, {{2, 2}, {3, 1}}},
                          {3, {{2, 1}, {4, 1}, {3, 2}}},
                          {4, {{3, 1}, {5, 1}}},
                          {5, {{5, 2}, {10, 1}, {2, 1}}}};
    cfg.FuMulPro = {{1, 2}, {5, 1}, {3, 1}};
    cfg.Weight = 1;
    return cfg;
}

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
    int64_t first[5] = {};  // draw value of the stop at each column
    std::vector<int64_t> script;
    std::vector<int64_t> bounds;
    const SpinDraws draws{
        .Column = [&](int64_t, std::string_view name) { return first[name.back() - '1']; },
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
    std::vector<size_t> stop(5, 0);
    auto walk = [&](auto&& self, size_t c, double prob) -> void {
        if (c == 5) {
            explore(explore, prob);
            return;
        }
        int64_t before = 0;
        for (int64_t w : reels.ReelWeight[c]) {
            if (w > 0) {
                first[c] = before;
                self(self, c + 1,
                     prob * static_cast<double>(w) / static_cast<double>(reels.AllWeight[c]));
            }
            before += w;
        }
    };
    walk(walk, 0, 1.0);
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

// The whole cycle through the engine against the exact figures of this build's walk orders,
// for the two ends of the choice and the random player.
TEST(MonteCarlo, AgreesWithExactFiguresWithinItsConfidenceInterval) {
    const AxisConfig cfg = fixture();
    const ExactReport exact = AnalyseConfig(cfg);

    struct Case {
        int64_t Policy;
        double Expected;
    };

    const std::vector<Case> cases = {
        {1, exact.Choices[0].RtpBuilt}, {5, exact.Choices[4].RtpBuilt}, {0, exact.RandomRtpBuilt}};
    for (const Case& c : cases) {
        SCOPED_TRACE("policy " + std::to_string(c.Policy));
        const McResult r =
            RunMonteCarlo(cfg, {.Spins = 40000, .Policy = c.Policy, .Threads = 2, .Seed = 7});
        EXPECT_EQ(r.Spins, 40000u);
        EXPECT_NEAR(r.Rtp(), c.Expected, r.RtpHalfWidth());
        EXPECT_LT(r.RtpHalfWidth(), 0.1 * c.Expected);
        const double n = static_cast<double>(r.Spins);
        const double hitSd = std::sqrt(exact.Base.HitProb * (1 - exact.Base.HitProb) / n);
        EXPECT_NEAR(r.HitFrequency(), exact.Base.HitProb, 3 * hitSd);
        const double p = exact.Base.TriggerProb;
        EXPECT_NEAR(r.TriggerFrequency(), p, 3 * std::sqrt(p * (1 - p) / n));
    }
}

// The feature value per trigger of a fixed choice (retriggered features included), checked through
// the features per trigger and the average feature win of a run.

TEST(MonteCarlo, FeatureValueMatchesTheExactRetriggerChain) {
    const AxisConfig cfg = fixture();
    const ExactReport exact = AnalyseConfig(cfg);
    const ChoiceFigures& c = exact.Choices[4];
    ASSERT_GT(c.FeaturesPerTrigger, 1.1);
    const McResult r = RunMonteCarlo(cfg, {.Spins = 40000, .Policy = 5, .Threads = 1, .Seed = 11});
    ASSERT_GT(r.Triggers, 500u);
    const double features = static_cast<double>(r.Features) / static_cast<double>(r.Triggers);
    EXPECT_NEAR(features, c.FeaturesPerTrigger, 0.05 * c.FeaturesPerTrigger);
    const double valueBuilt = static_cast<double>(c.Spins) *
                              FreeSpinWin(c.Set, c.Mul.Built, exact.Fu.Built) *
                              c.FeaturesPerTrigger;
    EXPECT_NEAR(r.AverageFeatureWin(), valueBuilt, 0.1 * valueBuilt);
    EXPECT_EQ(r.FreeSpins, r.Features * 10);
}

// The quick reject of non-winning base windows takes the same draws and gives the same run.
AxisConfig shippedReels() {
    const auto file =
        std::filesystem::path(__FILE__).parent_path() / "../../config/kz4/rtp_90.json";
    kz4::config::Config raw;
    EXPECT_TRUE(kz4::config::LoadConfigFile(file, raw)) << file;
    return kz4::config::BuildAxisConfig(raw);
}

// The base game's shortcuts (the quick reject and the scoring from stop counts) give the very
// figures of a run that sends every window through the spin engine, on the small fixture and on
// the shipped reels: the same draws, wins, triggers and win distribution.
TEST(MonteCarlo, ShortcutsChangeNothing) {
    const struct {
        const char* Name;
        AxisConfig Cfg;
        uint64_t Spins;
    } cases[] = {{"fixture", fixture(), 20000}, {"shipped", shippedReels(), 60000}};

    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        McOptions o{.Spins = c.Spins, .Policy = 0, .Threads = 2, .Seed = 3, .Detail = true};
        const McResult fast = RunMonteCarlo(c.Cfg, o);
        o.QuickReject = false;
        const McResult slow = RunMonteCarlo(c.Cfg, o);
        EXPECT_GT(fast.Triggers, 0u);
        EXPECT_EQ(fast.Hits, slow.Hits);
        EXPECT_EQ(fast.Triggers, slow.Triggers);
        EXPECT_EQ(fast.Features, slow.Features);
        EXPECT_EQ(fast.FreeSpins, slow.FreeSpins);
        EXPECT_DOUBLE_EQ(fast.BaseWin, slow.BaseWin);
        EXPECT_DOUBLE_EQ(fast.BaseSumSquares, slow.BaseSumSquares);
        EXPECT_DOUBLE_EQ(fast.TotalWin, slow.TotalWin);
        EXPECT_DOUBLE_EQ(fast.SumSquares, slow.SumSquares);
        EXPECT_DOUBLE_EQ(fast.MaxWin, slow.MaxWin);
        EXPECT_EQ(fast.BaseWins, slow.BaseWins);
        EXPECT_EQ(fast.TotalWins, slow.TotalWins);
        EXPECT_EQ(fast.Stops, slow.Stops);
    }
}

TEST(MonteCarlo, RejectsAPolicyOutsideTheChoices) {
    EXPECT_THROW(RunMonteCarlo(fixture(), {.Spins = 1, .Policy = 6}), std::runtime_error);
}

TEST(Report, JsonCarriesTheFiguresAndNullForInfinity) {
    Report r;
    r.File = "f.json";
    r.Exact = AnalyseConfig(fixture());
    r.Exact.Choices[0].FeaturesPerTrigger = std::numeric_limits<double>::infinity();
    const std::string json = ToJson(r);
    EXPECT_NE(json.find("\"file\":\"f.json\""), std::string::npos);
    EXPECT_NE(json.find("\"featuresPerTrigger\":null"), std::string::npos);
    EXPECT_EQ(json.find("monteCarlo"), std::string::npos);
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
}  // namespace tools::math
