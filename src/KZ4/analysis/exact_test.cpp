#include "src/KZ4/analysis/exact.h"

#include <array>
#include <cmath>
#include <map>
#include <string_view>
#include <utility>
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

double ratio(HitCount n, HitCount d) {
    return static_cast<double>(static_cast<long double>(n) / static_cast<long double>(d));
}

// Every paying combination of each fixture set against the engine. For one symbol at a time every
// other symbol but the wild is blanked out (id 0 matches nothing), so the engine's winning cells
// hold that symbol's run, whose columns and ways are read off them. The engine lists each paying
// symbol's run column by column from column 0, so a run begins where the column number falls; a
// run of wilds alone (set 3 has the wild in column 0) pays every symbol but the scatter.
TEST(PayCombinations, MatchEveryWindowThroughTheEngine) {
    using Key = std::array<int64_t, 3>;  // symbol, columns, ways
    using Run = std::vector<std::array<int64_t, 2>>;
    const AxisConfig cfg = fixture();
    for (size_t s = 0; s < cfg.Reels.size(); ++s) {
        SCOPED_TRACE("set " + std::to_string(s));
        const PayBreakdown sheet = PayCombinations(cfg.Reels[s]);
        std::map<Key, std::pair<double, int64_t>> expected;  // probability, pay units
        for (const PayCombination& c : sheet.Combinations) {
            expected[{c.Symbol, c.Columns, c.Ways}] = {ratio(c.Hits, sheet.Cycle), c.Pay};
        }
        std::map<Key, double> seen;
        for (int64_t sym = 1; sym <= 13; ++sym) {
            if (sym == 12) {
                continue;
            }
            AxisConfig alone = cfg;
            for (auto& column : alone.Reels[s].Reel) {
                for (int64_t& cell : column) {
                    cell = cell == sym || cell == 12 ? cell : 0;
                }
            }
            const AxisWeight& reels = alone.Reels[s];
            testing::forEachStopCombination(reels, [&](const auto& draws, double prob) {
                kz4::method::handle::Window window;
                for (size_t c = 0; c < kz4::config::Columns; ++c) {
                    window.push_back(kz4::config::Randmon(reels, c, draws[c]));
                }
                const auto screen = kz4::method::handle::getWinCards(alone, window, false);
                std::vector<Run> runs;
                for (const auto& pos : *screen.WinCards) {
                    if (runs.empty() || (*pos)[0] < runs.back().back()[0]) {
                        runs.emplace_back();
                    }
                    runs.back().push_back({(*pos)[0], (*pos)[1]});
                }
                const Run* own = nullptr;
                for (const Run& run : runs) {
                    for (const auto& [col, row] : run) {
                        own = window[static_cast<size_t>(col)][static_cast<size_t>(row)] == sym
                                  ? &run
                                  : own;
                    }
                }
                if (own == nullptr && sym != 13 && !runs.empty()) {
                    own = &runs.front();
                }
                if (own == nullptr) {
                    return;
                }
                std::array<int64_t, kz4::config::Columns> cells{};
                for (const auto& cell : *own) {
                    ++cells[static_cast<size_t>(cell[0])];
                }
                Key key{sym, 0, 1};
                for (size_t c = 0; c < cells.size() && cells[c] > 0; ++c) {
                    ++key[1];
                    key[2] *= cells[c];
                }
                seen[key] += prob;
                const auto it = expected.find(key);
                ASSERT_NE(it, expected.end()) << sym << " over " << key[1] << " ways " << key[2];
                if (runs.size() == 1) {
                    EXPECT_EQ(screen.TotalWinGold, static_cast<double>(it->second.second));
                }
            });
        }
        ASSERT_EQ(seen.size(), expected.size());
        for (const auto& [key, prob] : seen) {
            EXPECT_NEAR(prob, expected[key].first, tolerance)
                << key[0] << " over " << key[1] << " ways " << key[2];
        }
    }
}

// The combinations add up to the set's exact figures: E[U], its scatter part and the trigger
// probability (the exact analysis sums floating-point terms, so to about 11 digits).
void expectCombinationsAddUp(const AxisWeight& set, bool free) {
    const SetFigures f = AnalyseSet(set, free);
    const PayBreakdown sheet = PayCombinations(set);
    HitCount pay = 0;
    HitCount scatterPay = 0;
    HitCount trigger = 0;
    for (const PayCombination& c : sheet.Combinations) {
        pay += c.Hits * static_cast<HitCount>(c.Pay);
        if (c.Symbol == 13) {
            scatterPay += c.Hits * static_cast<HitCount>(c.Pay);
            trigger += c.Hits;
        }
    }
    EXPECT_NEAR(ratio(pay, sheet.Cycle), f.MeanPay, 1e-11 * f.MeanPay);
    EXPECT_NEAR(ratio(scatterPay, sheet.Cycle), f.MeanScatterPay, 1e-11 * f.MeanPay);
    EXPECT_NEAR(ratio(trigger, sheet.Cycle), f.TriggerProb, 1e-15);
}

TEST(PayCombinations, AddUpToTheExactFiguresOfTheFixture) {
    const AxisConfig cfg = fixture();
    for (size_t s = 0; s < cfg.Reels.size(); ++s) {
        SCOPED_TRACE("set " + std::to_string(s));
        expectCombinationsAddUp(cfg.Reels[s], s > 0);
    }
    EXPECT_EQ(HitCountText(0), "0");
    EXPECT_EQ(HitCountText(static_cast<HitCount>(1) << 100), "1267650600228229401496703205376");
}

// Each shipped reel set returns its target RTP (to a tenth of a percent) whichever choice the
// player always takes, in every walk order of the multiplier tables the weighted draw may meet;
// its paying combinations add up to its exact figures.
TEST(ShippedReels, EveryChoiceReturnsTheTargetInEveryWalkOrder) {
    const struct {
        const char* File;
        double Target;
    } files[] = {
        {"rtp_90.json", 0.90}, {"rtp_92.json", 0.92}, {"rtp_94.json", 0.94}, {"rtp_96.json", 0.96}};

    for (const auto& f : files) {
        SCOPED_TRACE(f.File);
        const AxisConfig cfg = shippedReels(f.File);
        ASSERT_EQ(kz4::config::CheckAxisConfig(cfg), "");
        const ExactReport exact = AnalyseConfig(cfg);
        ASSERT_EQ(exact.Choices.size(), 5u);
        for (const ChoiceFigures& c : exact.Choices) {
            EXPECT_NEAR(c.Rtp, f.Target, 0.001) << "choice " << c.Choice;
            EXPECT_GE(c.RtpMin, f.Target - 0.001) << "choice " << c.Choice;
            EXPECT_LE(c.RtpMax, f.Target + 0.001) << "choice " << c.Choice;
            EXPECT_LE(c.RtpMin, c.Rtp) << "choice " << c.Choice;
            EXPECT_GE(c.RtpMax, c.Rtp) << "choice " << c.Choice;
        }
        for (size_t s = 0; s < cfg.Reels.size(); ++s) {
            expectCombinationsAddUp(cfg.Reels[s], s > 0);
        }
    }
}

}  // namespace
}  // namespace kz4::analysis
