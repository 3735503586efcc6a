#include "src/KZ4/method/handle/win_eval.h"

#include <stdexcept>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace kz4::method::handle {
namespace {

using Pairs = std::vector<std::vector<int64_t>>;

Pairs winCards(const json::ImagesItem& item) {
    Pairs out;
    for (const auto& p : *item.WinCards) {
        out.push_back(*p);
    }
    return out;
}

// A scripted weighted-table draw that records the bounds it was asked for.
struct Script {
    std::vector<int64_t> values;
    std::vector<int64_t> bounds;

    ProDraw draw() {
        return [this](int64_t bound) {
            bounds.push_back(bound);
            const int64_t v = values.at(bounds.size() - 1);
            return v;
        };
    }
};

kz4::config::AxisConfig fuConfig() {
    kz4::config::AxisConfig cfg;
    cfg.FuMulPro = {{4, 1}};
    return cfg;
}

TEST(WinEval, WaysRunWithWild) {
    Script s;
    const auto item = getWinCards(
        fuConfig(), {{3, 12, 5}, {3, 3, 1}, {4, 3, 2}, {6, 6, 6}, {1, 1, 1}}, false, s.draw());
    // Only "j" wins: 2 x 2 x 1 ways over 3 columns at 10 units; "k" beside the wild does not.
    EXPECT_EQ(item.Mul, 40);
    EXPECT_EQ(item.FinalMul, 40);
    EXPECT_EQ(item.WinGold, 40);
    EXPECT_EQ(item.TotalWinGold, 40);
    EXPECT_EQ(winCards(item), (Pairs{{0, 0}, {0, 1}, {1, 0}, {1, 1}, {2, 1}}));
    EXPECT_FALSE(item.IsScatter);
    EXPECT_FALSE(item.IsFu);
    EXPECT_FALSE(item.IsFree);
    EXPECT_EQ(item.Cards->size(), 5u);
    EXPECT_TRUE(s.bounds.empty());
}

TEST(WinEval, FiveColumnRunsAndMultipleSymbols) {
    Script s;
    // "phoenix" over 5 columns with 2 ways (1000 each) and "number9" over 3 columns with 1 way.
    const auto item = getWinCards(
        fuConfig(), {{11, 1, 2}, {11, 1, 3}, {11, 1, 4}, {11, 5, 6}, {11, 11, 8}}, true, s.draw());
    EXPECT_EQ(item.Mul, 2 * 1000 + 5);
    // Groups follow ascending symbol ids.
    EXPECT_EQ(winCards(item),
              (Pairs{{0, 1}, {1, 1}, {2, 1}, {0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {4, 1}}));
}

TEST(WinEval, EverySymbolPaysFromItsOwnRow) {
    const char* names[] = {"",   "number9",  "number10", "j",    "q",       "k", "a",
                           "fu", "tortoise", "carp",     "lion", "phoenix", "",  "scatter"};
    for (int64_t sym = 1; sym <= 13; ++sym) {
        if (sym == 12) {
            continue;  // the wild has no row of its own
        }
        // Fillers that never run: column 1's differ from those of columns 0, 2, 3 and 4.
        std::vector<int64_t> pool;
        for (int64_t f = 1; f <= 11 && pool.size() < 4; ++f) {
            if (f != sym) {
                pool.push_back(f);
            }
        }
        for (size_t len = 3; len <= 5; ++len) {
            Window w;
            for (size_t c = 0; c < 5; ++c) {
                const int64_t a = c == 1 ? pool[2] : pool[0];
                const int64_t b = c == 1 ? pool[3] : pool[1];
                w.push_back({c < len ? sym : a, a, b});
            }
            Script s;
            const auto item = getWinCards(fuConfig(), w, false, s.draw());
            const int64_t want = kz4::config::Score.at(names[sym])[len - 3] * (sym == 13 ? 25 : 1);
            EXPECT_EQ(item.Mul, want) << names[sym] << " over " << len;
            EXPECT_EQ(item.WinCards->size(), len) << names[sym] << " over " << len;
        }
    }
}

TEST(WinEval, ScatterFromTheFirstColumnOnly) {
    struct Case {
        Window cards;
        bool scatter;
        int64_t units;
    };

    const Case cases[] = {
        {{{13, 1, 2}, {2, 13, 3}, {13, 4, 5}, {6, 6, 8}, {9, 10, 11}}, true, 125},
        {{{8, 9, 10}, {13, 1, 2}, {2, 13, 3}, {13, 4, 5}, {6, 6, 8}}, false, 0},
        // A wild does not extend a scatter run.
        {{{13, 1, 2}, {12, 3, 4}, {13, 5, 6}, {8, 9, 10}, {8, 9, 10}}, false, 0},
        // An empty column stops every run.
        {{{13, 3, 3}, {}, {13, 3, 3}, {3, 3, 3}, {3, 3, 3}}, false, 0},
    };
    for (const Case& c : cases) {
        Script s;
        const auto item = getWinCards(fuConfig(), c.cards, false, s.draw());
        EXPECT_EQ(item.IsScatter, c.scatter);
        EXPECT_EQ(item.Mul, c.units);
        if (c.scatter) {
            EXPECT_EQ(winCards(item), (Pairs{{0, 0}, {1, 1}, {2, 0}}));
        } else {
            EXPECT_EQ(item.WinCards->size(), 0u);  // present and empty
        }
    }
}

TEST(WinEval, FuPrizeInFreeSpins) {
    struct Case {
        const char* name;
        Window cards;
        int64_t units;  // with the drawn prize multiplier 4
        Pairs fuGroup;
    };

    const Case cases[] = {
        {"first and fifth column",
         {{7, 1, 2}, {3, 4, 5}, {6, 8, 9}, {10, 11, 1}, {2, 7, 3}},
         4 * 30,
         {{0, 0}, {4, 1}}},
        {"two in the first column",
         {{7, 7, 2}, {3, 4, 5}, {6, 8, 9}, {10, 11, 1}, {2, 5, 3}},
         4 * 30,
         {{0, 0}, {0, 1}}},
        {"run of three and a fifth-column fu",
         {{7, 1, 2}, {7, 4, 5}, {12, 8, 9}, {10, 11, 1}, {2, 5, 7}},
         15 + 4 * 30,
         {{0, 0}, {1, 0}, {2, 0}, {4, 2}}},
        {"run of five",
         {{7, 1, 2}, {7, 4, 5}, {7, 8, 9}, {7, 11, 1}, {2, 5, 7}},
         300 + 4 * 30,
         {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 2}}},
    };
    for (const Case& c : cases) {
        Script s{{0}, {}};
        const auto item = getWinCards(fuConfig(), c.cards, true, s.draw());
        EXPECT_TRUE(item.IsFu) << c.name;
        EXPECT_EQ(item.Mul, c.units) << c.name;
        EXPECT_EQ(winCards(item), c.fuGroup) << c.name;
        EXPECT_EQ(s.bounds, (std::vector<int64_t>{1})) << c.name;

        Script base;
        EXPECT_FALSE(getWinCards(fuConfig(), c.cards, false, base.draw()).IsFu) << c.name;
    }
    // A wild in the fifth column does not complete the prize, and one fu alone fires nothing.
    for (const Window& w : {Window{{7, 1, 2}, {7, 4, 5}, {7, 8, 9}, {10, 11, 1}, {2, 12, 3}},
                            Window{{7, 1, 2}, {3, 4, 5}, {6, 8, 9}, {10, 11, 1}, {2, 5, 3}}}) {
        Script s;
        const auto item = getWinCards(fuConfig(), w, true, s.draw());
        EXPECT_FALSE(item.IsFu);
        EXPECT_TRUE(s.bounds.empty());
    }
}

TEST(WinEval, RunOfWildsPaysNothing) {
    Script s;
    const auto item = getWinCards(
        fuConfig(), {{12, 1, 1}, {12, 2, 2}, {12, 4, 4}, {5, 5, 5}, {6, 6, 6}}, false, s.draw());
    // Every symbol but the scatter runs through the three wilds: 15 + 15 + 10 + 30 + 60 (k over
    // four columns) + 10 + 15 + 20 + 30 + 35 + 50. The wild's own run of three has no paytable row:
    // no pay and no group of its own (42 positions, not 45).
    EXPECT_EQ(item.Mul, 290);
    EXPECT_EQ(item.WinCards->size(), 42u);
}

TEST(RandRangeKey, LessOrEqualWalk) {
    kz4::config::WeightTable single = {{5, 1}};
    EXPECT_EQ(getRandRangeKey(single,
                              [](int64_t bound) {
                                  EXPECT_EQ(bound, 1);
                                  return 0;
                              }),
              5);
    kz4::config::WeightTable two = {{2, 1}, {3, 1}};
    const int64_t first = two.begin()->first;
    EXPECT_EQ(getRandRangeKey(two, [](int64_t) { return 0; }), first);
    EXPECT_EQ(getRandRangeKey(two, [](int64_t) { return 1; }), first);  // r <= 1: first again
    // A table whose key walked first has weight 0 still returns it for r = 0.
    kz4::config::WeightTable zeroFirst = {{7, 0}, {8, 4}};
    const int64_t walkedFirst = zeroFirst.begin()->first;
    EXPECT_EQ(getRandRangeKey(zeroFirst, [](int64_t) { return 0; }), walkedFirst);

    EXPECT_THROW(getRandRangeKey({}, [](int64_t) { return 0; }), std::runtime_error);
    EXPECT_THROW(getRandRangeKey({{1, 0}}, [](int64_t) { return 0; }), std::runtime_error);
    // The production draw stays in range.
    RandPro randPro;
    for (int i = 0; i < 100; ++i) {
        const int64_t k =
            getRandRangeKey({{2, 1}, {3, 1}}, [&randPro](int64_t b) { return randPro.Intn(b); });
        EXPECT_TRUE(k == 2 || k == 3);
    }
}

// Every draw value r of [0, total) gives the key whose range holds it. With the keys walked as
// k0, k1, k2 of weights a, b, c: k0 for r in [0, a], k1 for [a + 1, a + b], k2 for
// [a + b + 1, a + b + c - 1]. No weight is below 2, so every key is reached in any walk order.
TEST(RandRangeKey, EveryDrawValueGivesTheKeyOfItsRange) {
    const kz4::config::WeightTable table = {{10, 2}, {20, 3}, {30, 4}};
    const std::vector<std::pair<int64_t, int64_t>> walk(table.begin(), table.end());
    ASSERT_EQ(walk.size(), 3u);
    const int64_t a = walk[0].second;
    const int64_t b = walk[1].second;
    for (int64_t r = 0; r < 9; ++r) {
        const int64_t want = r <= a ? walk[0].first : r <= a + b ? walk[1].first : walk[2].first;
        const int64_t got = getRandRangeKey(table, [r](int64_t bound) {
            EXPECT_EQ(bound, 9);
            return r;
        });
        EXPECT_EQ(got, want) << "r = " << r;
    }
}

}  // namespace
}  // namespace kz4::method::handle
