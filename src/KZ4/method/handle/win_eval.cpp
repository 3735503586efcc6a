/*
 * Turns a window of symbols into a scored screen and makes the weighted draws that go with it.
 * Scoring counts each column's symbols once, then walks the symbol ids in ascending order,
 * measuring each id's run from the left and adding its pay and positions to running totals. Rows
 * come from a table built on first use and shared by later calls. Randomness enters through the
 * caller's draw function, and scoring uses it just for the fu prize. Apart from that table, state
 * shared between calls lives in the generator, behind its mutex.
 */
#include "src/KZ4/method/handle/win_eval.h"

#include <array>
#include <chrono>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>

#include "src/KZ4/method/config/config.h"

namespace kz4::method::handle {

namespace symbols = kz4::method::config;

namespace {

uint64_t clockSeed() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

// The paytable row of each symbol id, looked up once: ids without a name use "default"; the wild
// has a name but no row, so a run of wilds pays nothing.
using PayRowRef = const std::vector<int64_t>*;

std::array<PayRowRef, symbols::MaxCard + 1> buildPayRows() {
    std::array<PayRowRef, symbols::MaxCard + 1> rows{};
    for (int64_t id = 0; id <= symbols::MaxCard; ++id) {
        const auto name = symbols::SymbolName(id);
        const auto it = kz4::config::Score.find(name ? std::string(*name) : "default");
        // Keeps a pointer into Score instead of a copy, so the entries of Score must stay in place
        // once the table is built.
        rows[static_cast<size_t>(id)] = it == kz4::config::Score.end() ? nullptr : &it->second;
    }
    return rows;
}

// Built on the first call, not at program start, so it does not depend on Score being initialised
// before this source's globals. C++ runs the initialiser once even if several threads arrive
// together.
const std::array<PayRowRef, symbols::MaxCard + 1>& payRows() {
    static const auto rows = buildPayRows();
    return rows;
}

}  // namespace

const std::vector<int64_t>* PayRow(int64_t symbol) {
    // The range check must come before the cast: a negative id would become a huge index.
    if (symbol < 0 || symbol > symbols::MaxCard) {
        return nullptr;
    }
    return payRows()[static_cast<size_t>(symbol)];
}

RandPro::RandPro() : gen_(clockSeed()) {}

int64_t RandPro::Intn(int64_t bound) {
    std::lock_guard lock(mu_);
    // The distribution includes both ends, hence bound - 1. A bound below 1 would give it an empty
    // range.
    return std::uniform_int_distribution<int64_t>(0, bound - 1)(gen_);
}

int64_t getRandRangeKey(const kz4::config::WeightTable& pro, const ProDraw& draw) {
    int64_t total = 0;
    for (const auto& [key, weight] : pro) {
        total += weight;
    }
    // Checked before drawing, because a draw needs a bound of at least 1.
    if (total < 1) {
        throw std::runtime_error("weighted draw from a table whose weights sum to " +
                                 std::to_string(total));
    }
    const int64_t r = draw(total);
    int64_t sum = 0;
    int64_t last = 0;
    for (const auto& [key, weight] : pro) {
        sum += weight;
        // With weights 2, 3 and 4 in walk order, r from 0 to 2 gives the first key, 3 to 5 the
        // second and 6 to 8 the third.
        if (r <= sum) {
            return key;
        }
        last = key;
    }
    // Reached only if draw returned a value above the total.
    return last;
}

json::ImagesItem getWinCards(const kz4::config::AxisConfig& cfg,
                             const Window& cards,
                             bool free,
                             const ProDraw& draw) {
    // Copies the window so that the caller's columns survive the move at the end of scoring.
    return scoreWindow(cfg, Window(cards), free, draw);
}

json::ImagesItem scoreWindow(const kz4::config::AxisConfig& cfg,
                             Window cards,
                             bool free,
                             const ProDraw& draw) {
    using Positions = std::vector<json::CardPos>;
    using Counts = std::array<int64_t, symbols::MaxCard + 1>;
    const size_t columns = cards.size();

    // How many cells of each column show each symbol id, counted in one pass; ids outside the
    // symbol range match nothing and are not counted.
    constexpr size_t stackColumns = 8;
    std::array<Counts, stackColumns> stackCounts{};
    std::vector<Counts> heapCounts(columns > stackColumns ? columns : 0, Counts{});
    Counts* counts = columns > stackColumns ? heapCounts.data() : stackCounts.data();
    for (size_t c = 0; c < columns; ++c) {
        for (const int64_t cell : cards[c]) {
            if (cell >= 0 && cell <= symbols::MaxCard) {
                ++counts[c][static_cast<size_t>(cell)];
            }
        }
    }
    // The wild stands for every symbol but the scatter (and for itself once).
    auto matching = [&](size_t c, int64_t sym) {
        const int64_t own = counts[c][static_cast<size_t>(sym)];
        if (sym == symbols::ScatterCard || sym == symbols::WildCard) {
            return own;
        }
        // For symbol 3, a column of 3, 12, 5 counts 2: one of its own and one wild.
        return own + counts[c][static_cast<size_t>(symbols::WildCard)];
    };
    // Must accept the same cells as the counts above, or the listed positions would disagree with
    // the ways paid.
    auto isMatch = [](int64_t cell, int64_t sym) {
        return cell == sym || (sym != symbols::ScatterCard && cell == symbols::WildCard);
    };
    auto appendMatches = [&](Positions& list, size_t c, int64_t sym) {
        int64_t n = 0;
        for (size_t h = 0; h < cards[c].size(); ++h) {
            if (cards[c][h] == sym) {
                list.push_back({static_cast<int64_t>(c), static_cast<int64_t>(h)});
                ++n;
            }
        }
        return n;
    };

    json::ImagesItem item;
    item.WinCards.emplace();
    int64_t totalWin = 0;
    bool scatter = false;
    bool fu = false;
    Positions run;
    Positions list;
    // Groups are added in ascending symbol order, each once its symbol is settled.
    for (int64_t sym = symbols::MinCard; sym <= symbols::MaxCard; ++sym) {
        // The run: every matching cell of each column from the left, until a column has none.
        // It is counted first and its positions listed only when they are needed, which is rare.
        int64_t ways = 1;
        size_t runLen = 0;
        for (size_t c = 0; c < columns; ++c) {
            const int64_t count = matching(c, sym);
            if (count == 0) {
                break;
            }
            ways *= count;
            ++runLen;
        }
        const PayRowRef row = payRows()[static_cast<size_t>(sym)];
        // The length test comes first because runLen - 3 is unsigned and would wrap for shorter
        // runs. Runs longer than the row pay nothing.
        const bool pays = runLen >= 3 && row != nullptr && runLen - 3 < row->size();
        // Checked even without a paying run, since fu symbols in the first and fifth columns can
        // win alone. Five columns are required because index 4 is read below.
        const bool fuCheck = free && sym == symbols::FuCard && columns >= 5;
        if (!pays && !fuCheck) {
            continue;
        }
        run.clear();
        for (size_t c = 0; c < runLen; ++c) {
            for (size_t h = 0; h < cards[c].size(); ++h) {
                if (isMatch(cards[c][h], sym)) {
                    run.push_back({static_cast<int64_t>(c), static_cast<int64_t>(h)});
                }
            }
        }

        const Positions* group = nullptr;
        if (pays) {
            int64_t pay = (*row)[runLen - 3];
            if (sym == symbols::ScatterCard) {
                pay *= symbols::ScatterFactor;
                scatter = true;
            }
            // Column counts of 2, 2 and 1 make 4 ways; at 10 units each they add 40.
            totalWin += ways * pay;
            group = &run;
        }

        if (fuCheck) {
            bool fires = false;
            list.clear();
            if (runLen == 5) {
                fires = true;
                list = run;
            } else if (runLen == 3 || runLen == 4) {
                // Only a real fu in the fifth column completes the prize; a wild there does not.
                list = run;
                fires = appendMatches(list, 4, symbols::FuCard) > 0;
            } else if (appendMatches(list, 0, symbols::FuCard) > 0) {
                // The first column must hold a real fu to get here. The fifth may add none, as two
                // in the first column are enough.
                appendMatches(list, 4, symbols::FuCard);
                fires = list.size() >= 2;
            }
            if (fires) {
                // Added on top of any run pay: a three-column run worth 15 with a drawn key of 4
                // and a base bet of 30 totals 135.
                totalWin += getRandRangeKey(cfg.FuMulPro, draw) * kz4::config::BaseBet;
                // Replaces the run instead of joining it: after a run of three to five columns,
                // list already holds those cells, so they are not listed twice.
                group = &list;
                fu = true;
            }
        }

        if (group != nullptr) {
            for (const json::CardPos& p : *group) {
                item.WinCards->emplace_back(std::vector<int64_t>{p.L, p.H});
            }
        }
    }

    item.Cards.emplace();
    item.Cards->reserve(columns);
    // The columns are moved out last, because the loops above still read cards.
    for (auto& column : cards) {
        item.Cards->emplace_back(std::move(column));
    }
    item.WinGold = static_cast<double>(totalWin);
    item.TotalWinGold = static_cast<double>(totalWin);
    item.Mul = totalWin;
    item.FinalMul = totalWin;
    item.IsScatter = scatter;
    item.IsFree = free;
    item.IsFu = fu;
    return item;
}

}  // namespace kz4::method::handle
