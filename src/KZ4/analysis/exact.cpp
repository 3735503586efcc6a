#include "src/KZ4/analysis/exact.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "src/KZ4/method/config/config.h"

namespace kz4::analysis {

namespace {

namespace symbols = kz4::method::config;
using kz4::config::AxisWeight;

constexpr size_t windowColumns = kz4::config::Columns;
constexpr size_t symbolSlots = symbols::MaxCard + 1;
constexpr int64_t fu = symbols::FuCard;
constexpr int64_t wild = symbols::WildCard;
constexpr int64_t scatter = symbols::ScatterCard;

// One distinct view of a column: how often each symbol shows among its three cells, and the
// probability and summed weight of the stops that show it.
struct ColumnView {
    double Prob = 0;
    int64_t Weight = 0;
    std::array<uint8_t, symbolSlots> Count{};

    // Cells matching sym in a run: sym itself, or the wild for every symbol but the scatter.
    int Match(int64_t sym) const {
        const auto s = static_cast<size_t>(sym);
        return Count[s] + (sym == scatter ? 0 : Count[static_cast<size_t>(wild)]);
    }

    bool HasWild() const {
        return Count[static_cast<size_t>(wild)] > 0;
    }

    int Fu() const {
        return Count[static_cast<size_t>(fu)];
    }
};

// The views of column c, each stop shown through the shared column draw (Randmon) with the first
// draw value that stops there; stops of equal content are merged.
std::vector<ColumnView> columnViews(const AxisWeight& set, size_t c) {
    if (c >= set.ReelWeight.size() || c >= set.AllWeight.size() || set.AllWeight[c] < 1) {
        throw std::runtime_error("column " + std::to_string(c) + " cannot be drawn");
    }
    const double total = static_cast<double>(set.AllWeight[c]);

    struct Merged {
        double Prob = 0;
        int64_t Weight = 0;
    };

    std::map<std::array<uint8_t, symbolSlots>, Merged> merged;
    int64_t before = 0;
    for (int64_t w : set.ReelWeight[c]) {
        if (w < 0) {
            throw std::runtime_error("column " + std::to_string(c) + " has a negative weight");
        }
        if (w > 0) {
            const std::vector<int64_t> cells = kz4::config::Randmon(set, c, before);
            if (cells.empty()) {
                throw std::runtime_error("column " + std::to_string(c) + " shows no symbols");
            }
            std::array<uint8_t, symbolSlots> count{};
            for (int64_t sym : cells) {
                // Ids outside the symbol table never match anything.
                if (sym >= symbols::MinCard && sym <= symbols::MaxCard) {
                    ++count[static_cast<size_t>(sym)];
                }
            }
            Merged& m = merged[count];
            m.Prob += static_cast<double>(w) / total;
            m.Weight += w;
        }
        before += w;
    }
    std::vector<ColumnView> views;
    views.reserve(merged.size());
    for (const auto& [count, m] : merged) {
        views.push_back({m.Prob, m.Weight, count});
    }
    return views;
}

// Pay units per way of each paying symbol over 3, 4 and 5 columns, from the shared paytable. The
// wild has no row, so its own runs pay nothing and are never listed among the winning positions.
struct PayTable {
    std::vector<int64_t> Symbols;  // paying symbols, ascending
    std::array<std::array<double, 6>, symbolSlots> Pay{};
};

PayTable payTable() {
    PayTable t;
    for (int64_t sym = symbols::MinCard; sym <= symbols::MaxCard; ++sym) {
        const auto name = symbols::SymbolName(sym);
        const auto it = kz4::config::Score.find(name ? std::string(*name) : "default");
        if (it == kz4::config::Score.end() || it->second.size() < 3) {
            continue;
        }
        t.Symbols.push_back(sym);
        for (size_t len = 3; len <= 5; ++len) {
            double pay = static_cast<double>(it->second[len - 3]);
            t.Pay[static_cast<size_t>(sym)][len] =
                sym == scatter ? pay * static_cast<double>(symbols::ScatterFactor) : pay;
        }
    }
    return t;
}

// Sums over the views of the last column that the joint walk needs.
struct LastColumn {
    double WildProb = 0;  // a wild shows
    // Per symbol: the pay factor g of a run that reached column 4 (pay over 4 columns when the
    // column does not match, matching cells times the pay over 5 when it does), E[g] and
    // E[g × wild shows].
    std::array<double, symbolSlots> G{};
    std::array<double, symbolSlots> GWild{};
    std::array<std::array<double, symbolSlots>, symbolSlots> GG{};  // E[g_s × g_t]
    double FuOrWild = 0;                                            // P(a fu or a wild shows)
    double Fu = 0;                                                  // P(a fu shows)
    double FuAndWild = 0;                                           // P(a fu and a wild show)
};

LastColumn lastColumn(const std::vector<ColumnView>& views, const PayTable& pays) {
    LastColumn l;
    for (const ColumnView& v : views) {
        const double wildShows = v.HasWild() ? 1 : 0;
        l.WildProb += v.Prob * wildShows;
        for (int64_t sym : pays.Symbols) {
            const auto s = static_cast<size_t>(sym);
            const int n = v.Match(sym);
            const double g = n == 0 ? pays.Pay[s][4] : n * pays.Pay[s][5];
            l.G[s] += v.Prob * g;
            l.GWild[s] += v.Prob * g * wildShows;
            for (int64_t other : pays.Symbols) {
                const auto t = static_cast<size_t>(other);
                const int m = v.Match(other);
                l.GG[s][t] += v.Prob * g * (m == 0 ? pays.Pay[t][4] : m * pays.Pay[t][5]);
            }
        }
        l.FuOrWild += v.Prob * (v.Match(fu) > 0 ? 1 : 0);
        l.Fu += v.Prob * (v.Fu() > 0 ? 1 : 0);
        l.FuAndWild += v.Prob * (v.Fu() > 0 ? wildShows : 0);
    }
    return l;
}

}  // namespace

SetFigures AnalyseSet(const AxisWeight& set, bool free) {
    std::array<std::vector<ColumnView>, windowColumns> cols;
    for (size_t c = 0; c < windowColumns; ++c) {
        cols[c] = columnViews(set, c);
    }
    static const PayTable pays = payTable();
    const LastColumn last = lastColumn(cols[4], pays);
    const size_t fuSlot = static_cast<size_t>(fu);

    SetFigures f;
    std::array<double, symbolSlots> ways3{};
    for (const ColumnView& v0 : cols[0]) {
        // The fu prize without a run of three: fu in column 0, and a second one there or in
        // column 4. The run of three, if any, decides the wild check below.
        const double fuAlone = v0.Fu() >= 2 ? 1 : (v0.Fu() == 1 ? last.Fu : 0);
        const double fuAloneWild =
            v0.Fu() >= 2 ? last.WildProb : (v0.Fu() == 1 ? last.FuAndWild : 0);
        for (const ColumnView& v1 : cols[1]) {
            for (const ColumnView& v2 : cols[2]) {
                const double p012 = v0.Prob * v1.Prob * v2.Prob;
                bool anyRun = false;
                for (int64_t sym : pays.Symbols) {
                    const double w =
                        static_cast<double>(v0.Match(sym) * v1.Match(sym) * v2.Match(sym));
                    ways3[static_cast<size_t>(sym)] = w;
                    anyRun = anyRun || w > 0;
                }
                if (!anyRun) {
                    // Nothing pays and no wild can be in a win; only the lone fu prize remains.
                    if (free) {
                        f.FuProb += p012 * fuAlone;
                    }
                    continue;
                }
                f.HitProb += p012;
                if (ways3[static_cast<size_t>(scatter)] > 0) {
                    f.TriggerProb += p012;
                }
                const bool wild012 = v0.HasWild() || v1.HasWild() || v2.HasWild();
                for (const ColumnView& v3 : cols[3]) {
                    const double p = p012 * v3.Prob;
                    double fixedPay = 0;  // runs that stop at column 3
                    double runPay = 0;    // runs that reach column 4: E over column 4
                    double runPayWild = 0;
                    double scatterPay = 0;     // the scatter's part of fixedPay + runPay
                    bool wildInWin = false;    // decided by columns 0 to 3
                    bool reachesLast = false;  // a non-scatter run reaches column 4
                    std::array<double, symbolSlots> ways4{};
                    for (int64_t sym : pays.Symbols) {
                        const auto s = static_cast<size_t>(sym);
                        const double w3 = ways3[s];
                        if (w3 == 0) {
                            continue;
                        }
                        const int m3 = v3.Match(sym);
                        if (m3 == 0) {
                            fixedPay += w3 * pays.Pay[s][3];
                            scatterPay += sym == scatter ? w3 * pays.Pay[s][3] : 0;
                            wildInWin = wildInWin || (sym != scatter && wild012);
                        } else {
                            const double w4 = w3 * m3;
                            ways4[s] = w4;
                            runPay += w4 * last.G[s];
                            scatterPay += sym == scatter ? w4 * last.G[s] : 0;
                            runPayWild += w4 * last.GWild[s];
                            if (sym != scatter) {
                                reachesLast = true;
                                wildInWin = wildInWin || wild012 || v3.HasWild();
                            }
                        }
                    }
                    const double pay = fixedPay + runPay;
                    f.MeanPay += p * pay;
                    f.MeanScatterPay += p * scatterPay;
                    double runSquare = 0;  // E[(runs reaching column 4)²] over column 4
                    for (int64_t sym : pays.Symbols) {
                        const auto s = static_cast<size_t>(sym);
                        if (ways4[s] == 0) {
                            continue;
                        }
                        for (int64_t other : pays.Symbols) {
                            const auto t = static_cast<size_t>(other);
                            runSquare += ways4[s] * ways4[t] * last.GG[s][t];
                        }
                    }
                    f.MeanPaySquare +=
                        p * (fixedPay * fixedPay + 2 * fixedPay * runPay + runSquare);
                    // When columns 0 to 3 leave the wild check open, a wild in column 4 extends
                    // every run that reached it and so lies in a win.
                    double wildProb = 0;
                    if (wildInWin) {
                        wildProb = 1;
                        f.MeanPayWild += p * pay;
                    } else if (reachesLast) {
                        wildProb = last.WildProb;
                        f.MeanPayWild += p * (fixedPay * last.WildProb + runPayWild);
                    }
                    f.WildProb += p * wildProb;
                    if (!free) {
                        continue;
                    }
                    // The fu prize: a fu run over 5 columns fires; over 3 or 4 it needs a real fu
                    // in column 4 (over 4, column 4 matches nothing, so it never fires).
                    double fire = 0;
                    double fireWild = 0;  // P(fires and a wild shows in column 4)
                    if (ways3[fuSlot] == 0) {
                        fire = fuAlone;
                        fireWild = fuAloneWild;
                    } else if (v3.Match(fu) == 0) {
                        fire = last.Fu;
                        fireWild = last.FuAndWild;
                    } else {
                        fire = last.FuOrWild;
                        fireWild = last.WildProb;
                    }
                    f.FuProb += p * fire;
                    if (wildInWin) {
                        f.FuWildProb += p * fire;
                    } else if (reachesLast) {
                        f.FuWildProb += p * fireWild;
                    }
                }
            }
        }
    }
    return f;
}

std::map<int64_t, double> WinDistribution(const AxisWeight& set) {
    std::array<std::vector<ColumnView>, windowColumns> cols;
    for (size_t c = 0; c < windowColumns; ++c) {
        cols[c] = columnViews(set, c);
    }
    static const PayTable pays = payTable();
    auto payOf = [](double units) { return static_cast<int64_t>(std::llround(units)); };
    std::map<int64_t, double> dist;
    std::array<int64_t, symbolSlots> ways3{};
    std::array<int64_t, symbolSlots> ways4{};
    for (const ColumnView& v0 : cols[0]) {
        for (const ColumnView& v1 : cols[1]) {
            for (const ColumnView& v2 : cols[2]) {
                const double p012 = v0.Prob * v1.Prob * v2.Prob;
                bool anyRun = false;
                for (int64_t sym : pays.Symbols) {
                    const auto s = static_cast<size_t>(sym);
                    ways3[s] = int64_t{v0.Match(sym)} * v1.Match(sym) * v2.Match(sym);
                    anyRun = anyRun || ways3[s] > 0;
                }
                if (!anyRun) {
                    dist[0] += p012;
                    continue;
                }
                for (const ColumnView& v3 : cols[3]) {
                    const double p = p012 * v3.Prob;
                    int64_t fixedPay = 0;  // runs that stop at column 3
                    bool reachesLast = false;
                    for (int64_t sym : pays.Symbols) {
                        const auto s = static_cast<size_t>(sym);
                        ways4[s] = 0;
                        if (ways3[s] == 0) {
                            continue;
                        }
                        const int m3 = v3.Match(sym);
                        if (m3 == 0) {
                            fixedPay += ways3[s] * payOf(pays.Pay[s][3]);
                        } else {
                            ways4[s] = ways3[s] * m3;
                            reachesLast = true;
                        }
                    }
                    if (!reachesLast) {
                        dist[fixedPay] += p;
                        continue;
                    }
                    for (const ColumnView& v4 : cols[4]) {
                        int64_t pay = fixedPay;
                        for (int64_t sym : pays.Symbols) {
                            const auto s = static_cast<size_t>(sym);
                            if (ways4[s] == 0) {
                                continue;
                            }
                            const int m4 = v4.Match(sym);
                            pay += ways4[s] *
                                   (m4 == 0 ? payOf(pays.Pay[s][4]) : m4 * payOf(pays.Pay[s][5]));
                        }
                        dist[pay] += p * v4.Prob;
                    }
                }
            }
        }
    }
    return dist;
}

double ProbAtLeast(const std::map<int64_t, double>& dist, double bets) {
    const double units = bets * static_cast<double>(kz4::config::BaseBet);
    double p = 0;
    for (auto it = dist.lower_bound(static_cast<int64_t>(std::ceil(units))); it != dist.end();
         ++it) {
        p += it->second;
    }
    return p;
}

std::string HitCountText(HitCount n) {
    std::string digits;
    do {
        digits.push_back(static_cast<char>('0' + static_cast<int>(n % 10)));
        n /= 10;
    } while (n > 0);
    std::reverse(digits.begin(), digits.end());
    return digits;
}

namespace {

HitCount checkedProduct(HitCount a, HitCount b) {
    HitCount product = 0;
    if (__builtin_mul_overflow(a, b, &product)) {
        throw std::runtime_error("the reel set's cycle of stop combinations passes 128 bits");
    }
    return product;
}

}  // namespace

PayBreakdown PayCombinations(const AxisWeight& set) {
    std::array<std::vector<ColumnView>, windowColumns> cols;
    for (size_t c = 0; c < windowColumns; ++c) {
        cols[c] = columnViews(set, c);
    }
    static const PayTable pays = payTable();
    // after[c]: the weighted stop combinations of the columns from c on.
    std::array<HitCount, windowColumns + 1> after{};
    after[windowColumns] = 1;
    for (size_t c = windowColumns; c-- > 0;) {
        after[c] = checkedProduct(after[c + 1], static_cast<HitCount>(set.AllWeight[c]));
    }
    PayBreakdown out;
    out.Cycle = after[0];
    // Every symbol is scored on its own: its runs depend only on how many cells of each column
    // match it, so the columns' weights by that count multiply.
    for (int64_t sym : pays.Symbols) {
        const auto s = static_cast<size_t>(sym);
        // Per column: matching cells -> the weight of the stops showing that many.
        std::array<std::map<int64_t, HitCount>, windowColumns> byMatches;
        for (size_t c = 0; c < windowColumns; ++c) {
            for (const ColumnView& v : cols[c]) {
                byMatches[c][v.Match(sym)] += static_cast<HitCount>(v.Weight);
            }
        }
        // ways -> weighted stop combinations of the columns so far, each matching sym.
        std::map<int64_t, HitCount> run = {{1, 1}};
        for (size_t len = 1; len <= windowColumns; ++len) {
            std::map<int64_t, HitCount> longer;
            for (const auto& [ways, hits] : run) {
                for (const auto& [matches, weight] : byMatches[len - 1]) {
                    if (matches > 0) {
                        longer[ways * matches] += checkedProduct(hits, weight);
                    }
                }
            }
            run = std::move(longer);
            if (len < 3) {
                continue;
            }
            // The run ends at len columns when the next column matches nothing (or there is
            // none); the columns after that one show anything.
            HitCount ends = 1;
            if (len < windowColumns) {
                const auto none = byMatches[len].find(0);
                ends =
                    none == byMatches[len].end() ? 0 : checkedProduct(none->second, after[len + 1]);
            }
            const auto payPerWay = static_cast<int64_t>(std::llround(pays.Pay[s][len]));
            for (const auto& [ways, hits] : run) {
                const HitCount n = checkedProduct(hits, ends);
                if (n > 0) {
                    out.Combinations.push_back({.Symbol = sym,
                                                .Columns = static_cast<int64_t>(len),
                                                .Ways = ways,
                                                .Pay = ways * payPerWay,
                                                .Hits = n});
                }
            }
        }
    }
    return out;
}

std::vector<int64_t> EffectiveWeights(const std::vector<int64_t>& weights) {
    int64_t total = 0;
    for (int64_t w : weights) {
        total += w;
    }
    std::vector<int64_t> out(weights.size(), 0);
    if (total < 1) {
        return out;
    }
    // Draw r in [0, total) returns the first key whose running sum is at least r.
    int64_t sum = 0;
    int64_t covered = -1;  // highest r already returned
    for (size_t i = 0; i < weights.size(); ++i) {
        sum += weights[i];
        const int64_t upTo = std::min(sum, total - 1);
        if (upTo > covered) {
            out[i] = upTo - covered;
            covered = upTo;
        }
    }
    return out;
}

namespace {

double meanOf(const std::vector<int64_t>& keys, const std::vector<int64_t>& weights) {
    const std::vector<int64_t> eff = EffectiveWeights(weights);
    double sum = 0;
    double total = 0;
    for (size_t i = 0; i < keys.size(); ++i) {
        sum += static_cast<double>(keys[i]) * static_cast<double>(eff[i]);
        total += static_cast<double>(eff[i]);
    }
    return sum / total;
}

}  // namespace

TableMeans AnalyseTable(const kz4::config::WeightTable& table) {
    std::vector<std::pair<int64_t, int64_t>> entries(table.begin(), table.end());
    int64_t total = 0;
    for (const auto& [key, w] : entries) {
        if (w < 0) {
            throw std::runtime_error("weight table holds a negative weight");
        }
        total += w;
    }
    if (total < 1) {
        throw std::runtime_error("weight table sums below 1");
    }
    TableMeans m;
    // This build's walk order is the map's own iteration order, as the weighted draw walks it.
    {
        std::vector<int64_t> keys;
        std::vector<int64_t> weights;
        for (const auto& [key, w] : table) {
            keys.push_back(key);
            weights.push_back(w);
        }
        m.Built = meanOf(keys, weights);
    }
    double nominal = 0;
    for (const auto& [key, w] : entries) {
        nominal += static_cast<double>(key) * static_cast<double>(w);
    }
    m.Nominal = nominal / static_cast<double>(total);

    std::sort(entries.begin(), entries.end());
    m.Min = std::numeric_limits<double>::infinity();
    m.Max = -std::numeric_limits<double>::infinity();
    const size_t n = entries.size();
    for (size_t first = 0; first < n; ++first) {
        for (size_t last = 0; last < n; ++last) {
            if (n > 1 && first == last) {
                continue;
            }
            std::vector<int64_t> keys{entries[first].first};
            std::vector<int64_t> weights{entries[first].second};
            for (size_t i = 0; i < n; ++i) {
                if (i != first && i != last) {
                    keys.push_back(entries[i].first);
                    weights.push_back(entries[i].second);
                }
            }
            if (n > 1) {
                keys.push_back(entries[last].first);
                weights.push_back(entries[last].second);
            }
            const double mean = meanOf(keys, weights);
            m.Min = std::min(m.Min, mean);
            m.Max = std::max(m.Max, mean);
        }
    }
    return m;
}

double FreeSpinWin(const SetFigures& f, double meanMul, double meanFu) {
    const double base = static_cast<double>(kz4::config::BaseBet);
    const double pay = f.MeanPay + (meanMul - 1) * f.MeanPayWild +
                       base * meanFu * (f.FuProb + (meanMul - 1) * f.FuWildProb);
    return pay / base;
}

namespace {

// The RTP sources for free spins of set at the given means, played spinsPerTrigger times per
// trigger on average; the base game's sources come from r.Base.
RtpSources sources(const ExactReport& r,
                   const SetFigures& set,
                   double meanMul,
                   double meanFu,
                   double spinsPerTrigger) {
    const double base = static_cast<double>(kz4::config::BaseBet);
    RtpSources s;
    s.BaseWays = (r.Base.MeanPay - r.Base.MeanScatterPay) / base;
    s.BaseScatter = r.Base.MeanScatterPay / base;
    if (spinsPerTrigger == 0) {
        return s;
    }
    // Bets per paid spin of one pay unit per free spin.
    const double scale = r.Base.TriggerProb * spinsPerTrigger / base;
    s.FreeWays = scale * (set.MeanPay - set.MeanScatterPay);
    s.FreeScatter = scale * set.MeanScatterPay;
    s.FuPrize = scale * base * meanFu * set.FuProb;
    s.WildMultiplier = scale * (meanMul - 1) * (set.MeanPayWild + base * meanFu * set.FuWildProb);
    return s;
}

}  // namespace

ExactReport AnalyseConfig(const kz4::config::AxisConfig& cfg) {
    if (cfg.Reels.size() < 6) {
        throw std::runtime_error("configuration has fewer than six reel sets");
    }
    ExactReport r;
    r.Base = AnalyseSet(cfg.Reels[0], false);
    const double base = static_cast<double>(kz4::config::BaseBet);
    r.BaseRtp = r.Base.MeanPay / base;
    r.BaseStdDev =
        std::sqrt(std::max(0.0, r.Base.MeanPaySquare - r.Base.MeanPay * r.Base.MeanPay)) / base;
    r.Fu = AnalyseTable(cfg.FuMulPro);
    for (int64_t choice = 1; choice <= 5; ++choice) {
        ChoiceFigures c;
        c.Choice = choice;
        c.Spins = kz4::config::FreeSpinsFor(choice);
        c.Set = AnalyseSet(cfg.Reels[static_cast<size_t>(choice)], true);
        const auto table = cfg.FreeGameMulPro.find(choice);
        if (table == cfg.FreeGameMulPro.end()) {
            throw std::runtime_error("no wild multiplier table for choice " +
                                     std::to_string(choice));
        }
        c.Mul = AnalyseTable(table->second);
        c.RetriggerProb = c.Set.TriggerProb;
        const double expectedRetriggers = static_cast<double>(c.Spins) * c.RetriggerProb;
        // Each feature earns Spins × RetriggerProb further features on average, each played the
        // same way: a branching process with 1 / (1 - that) features per trigger.
        c.FeaturesPerTrigger = expectedRetriggers < 1 ? 1 / (1 - expectedRetriggers)
                                                      : std::numeric_limits<double>::infinity();
        auto rtp = [&](double meanMul, double meanFu) {
            const double value = static_cast<double>(c.Spins) *
                                 FreeSpinWin(c.Set, meanMul, meanFu) * c.FeaturesPerTrigger;
            return r.BaseRtp + r.Base.TriggerProb * value;
        };
        c.WinPerSpin = FreeSpinWin(c.Set, c.Mul.Nominal, r.Fu.Nominal);
        c.FeatureValue = static_cast<double>(c.Spins) * c.WinPerSpin * c.FeaturesPerTrigger;
        c.FeatureRtp = r.Base.TriggerProb * c.FeatureValue;
        c.Rtp = r.BaseRtp + c.FeatureRtp;
        c.RtpBuilt = rtp(c.Mul.Built, r.Fu.Built);
        c.Sources = sources(r, c.Set, c.Mul.Nominal, r.Fu.Nominal,
                            static_cast<double>(c.Spins) * c.FeaturesPerTrigger);
        // The RTP is linear in each mean for the other fixed, so its extremes over walk orders
        // lie at the corners.
        c.RtpMin = std::numeric_limits<double>::infinity();
        c.RtpMax = -std::numeric_limits<double>::infinity();
        for (double mul : {c.Mul.Min, c.Mul.Max}) {
            for (double prize : {r.Fu.Min, r.Fu.Max}) {
                c.RtpMin = std::min(c.RtpMin, rtp(mul, prize));
                c.RtpMax = std::max(c.RtpMax, rtp(mul, prize));
            }
        }
        r.Choices.push_back(c);
    }
    // A uniformly drawn choice: each feature yields the mean of Spins × win per spin and earns the
    // mean of Spins × RetriggerProb further features.
    double value = 0;
    double valueBuilt = 0;
    double retriggers = 0;
    for (const ChoiceFigures& c : r.Choices) {
        const double spins = static_cast<double>(c.Spins);
        value += spins * c.WinPerSpin / 5;
        valueBuilt += spins * FreeSpinWin(c.Set, c.Mul.Built, r.Fu.Built) / 5;
        retriggers += spins * c.RetriggerProb / 5;
    }
    const double features =
        retriggers < 1 ? 1 / (1 - retriggers) : std::numeric_limits<double>::infinity();
    r.RandomRtp = r.BaseRtp + r.Base.TriggerProb * value * features;
    // A uniform choice weighs each choice's free spins by its spin count, once per feature.
    r.RandomSources = sources(r, r.Base, 1, 0, 0);
    for (const ChoiceFigures& c : r.Choices) {
        const RtpSources s = sources(r, c.Set, c.Mul.Nominal, r.Fu.Nominal,
                                     static_cast<double>(c.Spins) * features / 5);
        r.RandomSources.FreeWays += s.FreeWays;
        r.RandomSources.FreeScatter += s.FreeScatter;
        r.RandomSources.FuPrize += s.FuPrize;
        r.RandomSources.WildMultiplier += s.WildMultiplier;
    }
    r.RandomRtpBuilt = r.BaseRtp + r.Base.TriggerProb * valueBuilt * features;
    return r;
}

DesignedRtp Designed(const std::vector<kz4::config::AxisConfig>& sets) {
    DesignedRtp out;
    double weight = 0;
    for (const kz4::config::AxisConfig& cfg : sets) {
        const ExactReport exact = AnalyseConfig(cfg);
        const auto w = static_cast<double>(cfg.Weight);
        weight += w;
        out.BaseGame += w * exact.BaseRtp;
        out.RandomChoice += w * exact.RandomRtpBuilt;
        out.Choices.resize(exact.Choices.size());
        for (size_t i = 0; i < exact.Choices.size(); ++i) {
            const ChoiceFigures& c = exact.Choices[i];
            out.Choices[i].Choice = c.Choice;
            out.Choices[i].Spins = c.Spins;
            out.Choices[i].Rtp += w * c.RtpBuilt;
            out.Choices[i].Nominal += w * c.Rtp;
        }
    }
    if (weight <= 0) {
        throw std::runtime_error("no reel set with a positive weight to analyse");
    }
    out.BaseGame /= weight;
    out.RandomChoice /= weight;
    for (ChoiceRtp& c : out.Choices) {
        c.Rtp /= weight;
        c.Nominal /= weight;
    }
    return out;
}

}  // namespace kz4::analysis
