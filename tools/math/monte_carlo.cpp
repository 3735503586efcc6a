#include "tools/math/monte_carlo.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <pcg_random.hpp>

#include "src/KZ4/json/json.h"
#include "src/KZ4/method/config/config.h"
#include "src/KZ4/method/handle/spin_engine.h"

namespace tools::math {

namespace {

using kz4::method::handle::PlaySpin;
using kz4::method::handle::SpinDraws;
namespace symbols = kz4::method::config;

__extension__ typedef unsigned __int128 uint128;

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
constexpr size_t windowColumns = 5;

// Features from one trigger beyond which the retrigger chain is taken as endless (a free set
// whose spins retrigger once per feature or more).
constexpr uint64_t maxChain = 1000000;

// Draw values up to this bound are mapped to stops through a table; larger columns walk their
// weights on each draw.
constexpr int64_t stopTableLimit = int64_t{1} << 20;

// The base game's quick reject. A base spin wins only through a run over columns 0 to 2 (a symbol,
// or the wild standing in for it, in each of them); the fu prize needs a free spin. A base window
// whose first three columns share no symbol id and hold no wild therefore wins nothing and changes
// nothing in the record but Sstw (0). Each stop's view is taken from the shared column draw; the
// spin engine still scores every window that passes.
struct ShortcutColumn {
    int64_t Bound = 0;           // AllWeight of the column
    std::vector<uint32_t> Mask;  // per stop: bit (id & 31) of each id shown, all bits for a wild
    std::vector<int32_t> Stop;   // per draw value, when the column is small enough
};

struct BaseShortcut {
    const kz4::config::AxisWeight* Set = nullptr;
    ShortcutColumn Cols[windowColumns];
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
            if (w > 0) {
                // Ids that share a bit only make more windows pass, never fewer.
                for (int64_t sym : kz4::config::Randmon(set, c, before)) {
                    mask |= sym == symbols::WildCard ? ~uint32_t{0} : uint32_t{1} << (sym & 31);
                }
            }
            col.Mask.push_back(mask);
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
    return s;
}

// Whether the base window of the draws r (one per column) may win.
bool mayWin(const BaseShortcut& s, const int64_t* r) {
    uint32_t mask = ~uint32_t{0};
    for (size_t c = 0; c < 3; ++c) {
        const ShortcutColumn& col = s.Cols[c];
        const int64_t stop = col.Stop.empty() ? kz4::config::StopPosition(*s.Set, c, r[c])
                                              : col.Stop[static_cast<size_t>(r[c])];
        mask &= col.Mask[static_cast<size_t>(stop)];
    }
    return mask != 0;
}

// One thread's share: plays `spins` paid spins on its own generator.
McResult playShare(const kz4::config::AxisConfig& cfg,
                   const BaseShortcut& shortcut,
                   const McOptions& options,
                   uint64_t spins,
                   uint64_t stream) {
    pcg64 gen(options.Seed, stream);
    // Column draws made ahead for the quick reject are handed to the engine in column order.
    int64_t ahead[windowColumns] = {};
    size_t aheadNext = windowColumns;
    const SpinDraws draws{
        .Column =
            [&](int64_t bound, std::string_view) {
                if (aheadNext < windowColumns) {
                    return ahead[aheadNext++];
                }
                return drawBelow(gen, bound);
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

    McResult r;
    kz4::json::CustomData record;
    int64_t status = 0;
    uint64_t unreported = 0;
    for (uint64_t i = 0; i < spins; ++i) {
        for (size_t c = 0; c < windowColumns; ++c) {
            ahead[c] = drawBelow(gen, shortcut.Cols[c].Bound);
        }
        double win = 0;
        if (options.QuickReject && !mayWin(shortcut, ahead)) {
            record.Sstw = 0;
        } else {
            aheadNext = 0;
            const auto base = play(record, 0, status, 0);
            status = base.Status;
            win = base.Win;
            r.BaseWin += base.Win;
            r.BaseSumSquares += base.Win * base.Win;
            r.Hits += base.Win > 0 ? 1 : 0;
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
    }
    total.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return total;
}

}  // namespace tools::math
