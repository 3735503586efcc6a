#include "tools/math/monte_carlo.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <exception>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <pcg_random.hpp>

#include "lib/utils/utils.h"
#include "src/KZ4/json/json.h"
#include "src/KZ4/method/config/config.h"
#include "src/KZ4/method/handle/spin_engine.h"
#include "src/KZ4/method/handle/win_eval.h"

namespace tools::math {

namespace {

using kz4::method::handle::PlaySpin;
using kz4::method::handle::SpinDraws;
using utils::ParseFloat64;
namespace symbols = kz4::method::config;

__extension__ using uint128 = unsigned __int128;

// A uniform draw in [0, bound) without modulo bias (multiply and reject).
int64_t drawBelow(pcg64& gen, int64_t bound) {
    const auto b = static_cast<uint64_t>(bound);
    uint128 m = static_cast<uint128>(gen()) * b;
    auto low = static_cast<uint64_t>(m);
    if (low < b) {
        const uint64_t threshold = (0 - b) % b;
        while (low < threshold) {
            m = static_cast<uint128>(gen()) * b;
            low = static_cast<uint64_t>(m);
        }
    }
    return static_cast<int64_t>(m >> 64);
}

constexpr uint64_t progressStep = 1 << 14;
constexpr size_t windowColumns = kz4::config::Columns;

// Features from one trigger beyond which the retrigger chain is taken as endless (a free set
// whose spins retrigger once per feature or more).
constexpr uint64_t maxChain = 1000000;

// Draw values up to this bound are mapped to stops through a table; larger columns walk their
// weights on each draw.
constexpr int64_t stopTableLimit = int64_t{1} << 20;

// The base game's shortcuts. A base spin wins only through a run over columns 0 to 2 (a symbol,
// or the wild standing in for it, in each of them); the fu prize needs a free spin. A base window
// whose first three columns share no symbol id and hold no wild therefore wins nothing and changes
// nothing in the record but Sstw (0): the quick reject. A window that passes is scored from each
// stop's symbol counts, by the engine's ways rule; only a window whose scatters pay (a trigger,
// which writes the record's screens) goes through the spin engine. Each stop's view is taken
// from the shared column draw.
using SymbolCounts = std::array<uint8_t, symbols::MaxCard + 1>;

struct ShortcutColumn {
    int64_t Bound = 0;           // AllWeight of the column
    std::vector<uint32_t> Mask;  // per stop: bit (id & 31) of each id shown, all bits for a wild
    std::vector<SymbolCounts> Count;  // per stop: how many cells show each id
    std::vector<int32_t> Stop;        // per draw value, when the column is small enough
};

struct BaseShortcut {
    const kz4::config::AxisWeight* Set = nullptr;
    ShortcutColumn Cols[windowColumns];
    const std::vector<int64_t>* Pay[symbols::MaxCard + 1] = {};  // each id's paytable row
};

BaseShortcut newBaseShortcut(const kz4::config::AxisWeight& set) {
    BaseShortcut s;
    s.Set = &set;
    for (size_t c = 0; c < windowColumns; ++c) {
        ShortcutColumn& col = s.Cols[c];
        col.Bound = set.AllWeight[c];
        int64_t before = 0;
        for (int64_t w : set.ReelWeight[c]) {
            uint32_t mask = 0;
            SymbolCounts count{};
            if (w > 0) {
                // Ids that share a bit only make more windows pass, never fewer.
                for (int64_t sym : kz4::config::Randmon(set, c, before)) {
                    mask |= sym == symbols::WildCard ? ~uint32_t{0} : uint32_t{1} << (sym & 31);
                    if (sym >= 0 && sym <= symbols::MaxCard) {
                        ++count[static_cast<size_t>(sym)];
                    }
                }
            }
            col.Mask.push_back(mask);
            col.Count.push_back(count);
            before += w;
        }
        if (col.Bound <= stopTableLimit) {
            col.Stop.resize(static_cast<size_t>(col.Bound));
            for (int64_t r = 0; r < col.Bound; ++r) {
                col.Stop[static_cast<size_t>(r)] =
                    static_cast<int32_t>(kz4::config::StopPosition(set, c, r));
            }
        }
    }
    for (int64_t sym = 0; sym <= symbols::MaxCard; ++sym) {
        s.Pay[sym] = kz4::method::handle::PayRow(sym);
    }
    return s;
}

int64_t stopOf(const BaseShortcut& s, size_t c, int64_t r) {
    const ShortcutColumn& col = s.Cols[c];
    return col.Stop.empty() ? kz4::config::StopPosition(*s.Set, c, r)
                            : col.Stop[static_cast<size_t>(r)];
}

// Whether the base window of the draws r (one per column) may win.
bool mayWin(const BaseShortcut& s, const int64_t* r) {
    uint32_t mask = ~uint32_t{0};
    for (size_t c = 0; c < 3; ++c) {
        mask &= s.Cols[c].Mask[static_cast<size_t>(stopOf(s, c, r[c]))];
    }
    return mask != 0;
}

// The base window's win in pay units and whether its scatters pay, scored as the engine scores
// a base window: for each symbol, the run of columns from the left that show it (or the wild for
// any symbol but the scatter), paid per way when the paytable has an entry for its length.
struct BaseScore {
    int64_t Win = 0;
    bool Scatter = false;
};

BaseScore scoreBase(const BaseShortcut& s, const int64_t* r) {
    const SymbolCounts* counts[windowColumns];
    for (size_t c = 0; c < windowColumns; ++c) {
        counts[c] = &s.Cols[c].Count[static_cast<size_t>(stopOf(s, c, r[c]))];
    }
    constexpr auto wild = static_cast<size_t>(symbols::WildCard);
    BaseScore score;
    for (int64_t sym = symbols::MinCard; sym <= symbols::MaxCard; ++sym) {
        const std::vector<int64_t>* row = s.Pay[sym];
        if (row == nullptr) {
            continue;
        }
        const bool substituted = sym != symbols::ScatterCard && sym != symbols::WildCard;
        int64_t ways = 1;
        size_t runLen = 0;
        for (size_t c = 0; c < windowColumns; ++c) {
            const SymbolCounts& n = *counts[c];
            const int64_t count = n[static_cast<size_t>(sym)] + (substituted ? n[wild] : 0);
            if (count == 0) {
                break;
            }
            ways *= count;
            ++runLen;
        }
        if (runLen < 3 || runLen - 3 >= row->size()) {
            continue;
        }
        int64_t pay = (*row)[runLen - 3];
        if (sym == symbols::ScatterCard) {
            pay *= symbols::ScatterFactor;
            score.Scatter = true;
        }
        score.Win += ways * pay;
    }
    return score;
}

// The spin counts after which a share of `spins` records its running totals: `points` counts
// spaced evenly on a log scale from 1 to spins (repeats kept, so every share of a run records
// the same number of points and they add up point by point).
std::vector<uint64_t> traceCheckpoints(uint64_t spins, size_t points) {
    std::vector<uint64_t> out;
    if (points == 0 || spins == 0) {
        return out;
    }
    const double top = std::log(static_cast<double>(spins));
    for (size_t k = 1; k <= points; ++k) {
        const double at = std::exp(top * static_cast<double>(k) / static_cast<double>(points));
        out.push_back(std::clamp<uint64_t>(static_cast<uint64_t>(std::llround(at)), 1, spins));
    }
    out.back() = spins;
    return out;
}

// Win counts with the spins that won nothing under 0.
std::map<int64_t, uint64_t> zeroFilled(const std::unordered_map<int64_t, uint64_t>& wins,
                                       uint64_t spins) {
    std::map<int64_t, uint64_t> out(wins.begin(), wins.end());
    uint64_t won = 0;
    for (const auto& [pay, n] : wins) {
        won += n;
    }
    out[0] += spins - won;
    return out;
}

// One thread's share: plays `spins` paid spins on its own generator.
McResult playShare(const kz4::config::AxisConfig& cfg,
                   const BaseShortcut& shortcut,
                   const McOptions& options,
                   uint64_t spins,
                   uint64_t stream) {
    pcg64 gen(options.Seed, stream);
    McResult r;
    if (options.Detail) {
        r.Stops.resize(cfg.Reels.size());
        for (size_t set = 0; set < cfg.Reels.size(); ++set) {
            for (const std::vector<int64_t>& column : cfg.Reels[set].ReelWeight) {
                r.Stops[set].emplace_back(column.size(), 0);
            }
        }
    }
    // Counts the stop a column draw r selects in the reel set in play.
    size_t setInPlay = 0;
    auto countStop = [&](size_t column, int64_t draw) {
        const ShortcutColumn& base = shortcut.Cols[column];
        const int64_t stop = setInPlay == 0 && !base.Stop.empty()
                                 ? base.Stop[static_cast<size_t>(draw)]
                                 : kz4::config::StopPosition(cfg.Reels[setInPlay], column, draw);
        if (stop >= 0) {
            ++r.Stops[setInPlay][column][static_cast<size_t>(stop)];
        }
    };
    // Column draws made ahead for the quick reject are handed to the engine in column order.
    int64_t ahead[windowColumns] = {};
    size_t aheadNext = windowColumns;
    const SpinDraws draws{
        .Column =
            [&](int64_t bound, std::string_view name) {
                if (aheadNext < windowColumns) {
                    return ahead[aheadNext++];
                }
                const int64_t draw = drawBelow(gen, bound);
                // The engine names column c's stream "RealAxisCol<c + 1>".
                const size_t column =
                    name.empty() ? windowColumns : static_cast<size_t>(name.back() - '1');
                if (options.Detail && column < windowColumns) {
                    countStop(column, draw);
                }
                return draw;
            },
        .Pro = [&gen](int64_t bound) { return drawBelow(gen, bound); },
    };
    auto play = [&](kz4::json::CustomData& record, int64_t fgCount, int64_t status,
                    int64_t select) {
        auto out = PlaySpin(cfg, 0, std::move(record), fgCount, status, 1.0, select, draws);
        if (!out) {
            throw std::runtime_error("the configuration cannot serve a spin");
        }
        record = std::move(out->Record);
        return std::move(*out);
    };

    kz4::json::CustomData record;
    int64_t status = 0;
    uint64_t unreported = 0;
    const std::vector<uint64_t> checkpoints = traceCheckpoints(spins, options.TracePoints);
    size_t nextCheckpoint = 0;
    std::unordered_map<int64_t, uint64_t> baseWins;
    std::unordered_map<int64_t, uint64_t> totalWins;
    auto payUnits = [](double bets) {
        return static_cast<int64_t>(std::llround(bets * static_cast<double>(kz4::config::BaseBet)));
    };
    for (uint64_t i = 0; i < spins; ++i) {
        setInPlay = 0;
        for (size_t c = 0; c < windowColumns; ++c) {
            ahead[c] = drawBelow(gen, shortcut.Cols[c].Bound);
            if (options.Detail) {
                countStop(c, ahead[c]);
            }
        }
        double win = 0;
        const bool mayPay = !options.QuickReject || mayWin(shortcut, ahead);
        // A window that may pay is scored from its stop counts; one whose scatters pay goes
        // through the engine, which writes the trigger's screens.
        const BaseScore quick =
            options.QuickReject && mayPay ? scoreBase(shortcut, ahead) : BaseScore{};
        if (!mayPay) {
            record.Sstw = 0;
        } else if (options.QuickReject && !quick.Scatter) {
            // What the engine books for a base window without a trigger, at a bet of 1.
            record.Sstw = ParseFloat64(static_cast<double>(quick.Win));
            win = ParseFloat64(record.Sstw / static_cast<double>(kz4::config::BaseBet));
            r.BaseWin += win;
            r.BaseSumSquares += win * win;
            r.Hits += win > 0 ? 1 : 0;
            if (options.Detail && win > 0) {
                ++baseWins[payUnits(win)];
            }
        } else {
            aheadNext = 0;
            const auto base = play(record, 0, status, 0);
            status = base.Status;
            win = base.Win;
            r.BaseWin += base.Win;
            r.BaseSumSquares += base.Win * base.Win;
            r.Hits += base.Win > 0 ? 1 : 0;
            if (options.Detail && base.Win > 0) {
                ++baseWins[payUnits(base.Win)];
            }
            if (base.Screen.IsScatter) {
                ++r.Triggers;
                // Take every pending choice as the player's choice request does, then play the
                // free spins it grants; the feature's last spin reopens a choice after a
                // retrigger.
                uint64_t chain = 0;
                while (record.ScatterNum > 0) {
                    if (++chain > maxChain) {
                        throw std::runtime_error(
                            "retriggers do not end: more than a million features from one "
                            "trigger");
                    }
                    const int64_t choice =
                        options.Policy == 0 ? 1 + drawBelow(gen, 5) : options.Policy;
                    record.Fsci = choice;
                    record.ScatterNum -= 1;
                    int64_t fgCount = kz4::config::FreeSpinsFor(choice);
                    status = 2;
                    setInPlay = static_cast<size_t>(choice);
                    ++r.Features;
                    while (fgCount > 0) {
                        const auto free = play(record, fgCount, status, choice);
                        fgCount = free.FgCount;
                        status = free.Status;
                        win += free.Win;
                        r.FeatureWin += free.Win;
                        ++r.FreeSpins;
                    }
                }
            }
        }
        r.TotalWin += win;
        r.SumSquares += win * win;
        r.MaxWin = std::max(r.MaxWin, win);
        if (options.Detail && win > 0) {
            ++totalWins[payUnits(win)];
        }
        while (nextCheckpoint < checkpoints.size() && checkpoints[nextCheckpoint] == i + 1) {
            r.Trace.push_back({.Spins = i + 1, .TotalWin = r.TotalWin});
            ++nextCheckpoint;
        }
        if (++unreported == progressStep) {
            if (options.Done != nullptr) {
                options.Done->fetch_add(unreported, std::memory_order_relaxed);
            }
            unreported = 0;
        }
    }
    if (options.Done != nullptr) {
        options.Done->fetch_add(unreported, std::memory_order_relaxed);
    }
    r.Spins = spins;
    if (options.Detail) {
        r.BaseWins = zeroFilled(baseWins, spins);
        r.TotalWins = zeroFilled(totalWins, spins);
    }
    return r;
}

}  // namespace

double McResult::Rtp() const {
    return Spins == 0 ? 0 : TotalWin / static_cast<double>(Spins);
}

namespace {

double stdDev(uint64_t spins, double sum, double sumSquares) {
    if (spins < 2) {
        return 0;
    }
    const double n = static_cast<double>(spins);
    const double mean = sum / n;
    return std::sqrt(std::max(0.0, (sumSquares - n * mean * mean) / (n - 1)));
}

// Half width of the 95% confidence interval of a mean.
double halfWidth(uint64_t spins, double sd) {
    return spins == 0 ? 0 : 1.96 * sd / std::sqrt(static_cast<double>(spins));
}

}  // namespace

double McResult::StdDev() const {
    return stdDev(Spins, TotalWin, SumSquares);
}

double McResult::RtpHalfWidth() const {
    return halfWidth(Spins, StdDev());
}

double McResult::BaseRtp() const {
    return Spins == 0 ? 0 : BaseWin / static_cast<double>(Spins);
}

double McResult::BaseStdDev() const {
    return stdDev(Spins, BaseWin, BaseSumSquares);
}

double McResult::BaseRtpHalfWidth() const {
    return halfWidth(Spins, BaseStdDev());
}

double McResult::HitFrequency() const {
    return Spins == 0 ? 0 : static_cast<double>(Hits) / static_cast<double>(Spins);
}

double McResult::TriggerFrequency() const {
    return Spins == 0 ? 0 : static_cast<double>(Triggers) / static_cast<double>(Spins);
}

double McResult::AverageFeatureWin() const {
    return Triggers == 0 ? 0 : FeatureWin / static_cast<double>(Triggers);
}

McResult RunMonteCarlo(const kz4::config::AxisConfig& cfg, const McOptions& options) {
    if (options.Policy < 0 || options.Policy > 5) {
        throw std::runtime_error("policy must be 1 to 5, or 0 for random");
    }
    const unsigned threads = std::max(1u, options.Threads);
    const auto start = std::chrono::steady_clock::now();
    if (cfg.Reels.empty() || cfg.Reels[0].ReelWeight.size() < windowColumns ||
        cfg.Reels[0].AllWeight.size() < windowColumns) {
        throw std::runtime_error("the configuration cannot serve a spin");
    }
    const BaseShortcut shortcut = newBaseShortcut(cfg.Reels[0]);
    std::vector<McResult> shares(threads);
    std::vector<std::thread> workers;
    std::exception_ptr failure;
    std::mutex failureMu;
    for (unsigned t = 0; t < threads; ++t) {
        const uint64_t spins = options.Spins / threads + (t < options.Spins % threads ? 1 : 0);
        workers.emplace_back([&, t, spins] {
            try {
                shares[t] = playShare(cfg, shortcut, options, spins, t);
            } catch (...) {
                std::lock_guard lock(failureMu);
                failure = std::current_exception();
            }
        });
    }
    for (std::thread& w : workers) {
        w.join();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    McResult total;
    for (const McResult& s : shares) {
        total.Spins += s.Spins;
        total.Hits += s.Hits;
        total.Triggers += s.Triggers;
        total.Features += s.Features;
        total.FreeSpins += s.FreeSpins;
        total.TotalWin += s.TotalWin;
        total.SumSquares += s.SumSquares;
        total.FeatureWin += s.FeatureWin;
        total.BaseWin += s.BaseWin;
        total.BaseSumSquares += s.BaseSumSquares;
        total.MaxWin = std::max(total.MaxWin, s.MaxWin);
        for (const auto& [pay, n] : s.BaseWins) {
            total.BaseWins[pay] += n;
        }
        for (const auto& [pay, n] : s.TotalWins) {
            total.TotalWins[pay] += n;
        }
        total.Stops.resize(std::max(total.Stops.size(), s.Stops.size()));
        for (size_t set = 0; set < s.Stops.size(); ++set) {
            total.Stops[set].resize(std::max(total.Stops[set].size(), s.Stops[set].size()));
            for (size_t c = 0; c < s.Stops[set].size(); ++c) {
                std::vector<uint64_t>& into = total.Stops[set][c];
                into.resize(std::max(into.size(), s.Stops[set][c].size()), 0);
                for (size_t stop = 0; stop < s.Stops[set][c].size(); ++stop) {
                    into[stop] += s.Stops[set][c][stop];
                }
            }
        }
    }
    // Every share records the same number of points; point k of the run is the sum of the
    // shares' point k. Shares of no spins record none.
    for (const McResult& s : shares) {
        if (s.Trace.empty()) {
            continue;
        }
        total.Trace.resize(s.Trace.size());
        for (size_t k = 0; k < s.Trace.size(); ++k) {
            total.Trace[k].Spins += s.Trace[k].Spins;
            total.Trace[k].TotalWin += s.Trace[k].TotalWin;
        }
    }
    total.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return total;
}

}  // namespace tools::math
