/*
 * Turns a request for a certain spin result into the random draws that make the spin engine
 * produce it. Given stops are inverted through the weight tables into draws, then played once to
 * see which weighted-table draws follow. A named scenario instead plays random spins until one
 * fits, and keeps that spin's draws. Both ways run the engine's own spin code with the draws
 * supplied from outside, and both check the reel set and requested keys before playing. A refusal
 * comes back as error text with no draws. The only shared state is the cache of exact figures,
 * which has its own lock.
 */
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>

#include "src/KZ4/analysis/exact.h"
#include "src/KZ4/dev/internal.h"
#include "src/KZ4/method/config/config.h"
#include "src/KZ4/method/handle/spin_engine.h"
#include "src/KZ4/method/handle/win_eval.h"

namespace kz4::dev {

namespace {

namespace handle = kz4::method::handle;
using kz4::config::AxisWeight;
using kz4::config::WeightTable;

enum class Scenario { Trigger, Fu, Wild, BigWin, NoWin };

// The match is exact and case-sensitive, so "Fu" or an empty name gives nullopt, which
// planScenario turns into a refusal.
std::optional<Scenario> parseScenario(std::string_view name) {
    static constexpr std::pair<std::string_view, Scenario> names[] = {
        {"trigger", Scenario::Trigger}, {"fu", Scenario::Fu},       {"wild", Scenario::Wild},
        {"bigwin", Scenario::BigWin},   {"nowin", Scenario::NoWin},
    };
    for (const auto& [text, scenario] : names) {
        if (text == name) {
            return scenario;
        }
    }
    return std::nullopt;
}

// Only the low 32 bits decide: a stored count of 4294967296 becomes 0 and is treated as a base
// spin.
bool isFree(const SpinState& st) {
    // Counts are stored as 64-bit values and used as 32-bit ones, as the engine does.
    return static_cast<int32_t>(st.FgCount) > 0;
}

// The reel set the next spin of st plays on, with its index, or an error text.
struct SetChoice {
    // Points into the configuration's own Reels, so it must not outlive that configuration; it
    // stays null whenever Err is set.
    const AxisWeight* Set = nullptr;
    int64_t Index = 0;
    std::string Err;
};

SetChoice reelSet(const SpinState& st) {
    SetChoice choice;
    // A base spin uses set 0 whatever Select holds; a free spin uses Select directly as the index,
    // so a stale or negative value has to be caught by the range check below.
    choice.Index = isFree(st) ? st.Select : 0;
    if (choice.Index < 0 || choice.Index >= static_cast<int64_t>(st.Cfg->Reels.size())) {
        choice.Err =
            "no reel set for the next spin (free-game choice " + std::to_string(choice.Index) + ")";
        return choice;
    }
    const AxisWeight& set = st.Cfg->Reels[static_cast<size_t>(choice.Index)];
    if (!handle::UsableSet(set)) {
        choice.Err = "reel set " + std::to_string(choice.Index) + " cannot be drawn";
        return choice;
    }
    choice.Set = &set;
    return choice;
}

// The column draw that stops column c at stop: the weight of the positions before it. None when
// the stop is outside the column or can never be drawn (weight 0).
std::optional<int64_t> drawForStop(const AxisWeight& set, size_t c, int64_t stop) {
    const auto& weights = set.ReelWeight[c];
    // The size tests come before the weight is read because the weight list may be shorter than
    // the column, and the index is only valid once both have passed.
    if (stop < 0 || stop >= static_cast<int64_t>(set.Reel[c].size()) ||
        stop >= static_cast<int64_t>(weights.size()) || weights[static_cast<size_t>(stop)] < 1) {
        return std::nullopt;
    }
    // The sum is the lowest draw that reaches the stop. With weights 3, 0, 2, stop 2 gives r = 3 +
    // 0 = 3, while stop 1 was already refused for its zero weight.
    int64_t r = 0;
    for (int64_t p = 0; p < stop; ++p) {
        r += weights[static_cast<size_t>(p)];
    }
    // The draw is mapped back through StopPosition, so a value is returned only if that lookup
    // agrees with the sum above.
    if (kz4::config::StopPosition(set, c, r) != stop) {
        return std::nullopt;
    }
    return r;
}

// Runs the weighted draw with a fixed number in place of the random source; the bound it asks for
// is ignored, so r must already lie within the table's total.
int64_t keyFor(const WeightTable& table, int64_t r) {
    return handle::getRandRangeKey(table, [r](int64_t) { return r; });
}

// A draw that makes the weighted key draw over table return key: the draws where one key's range
// starts or ends are tried in the table's own walk order. None when no draw gives key.
std::optional<int64_t> drawForKey(const WeightTable& table, int64_t key) {
    int64_t total = 0;
    for (const auto& [k, w] : table) {
        total += w;
    }
    // A total below 1 leaves no draw to try, which also covers an empty table.
    if (total < 1 || !table.contains(key)) {
        return std::nullopt;
    }
    // Both sides of each boundary are tried, so it does not matter which key a boundary draw
    // belongs to. Weights 2 and 3 give the candidates 0, 1, 2, 3 and 5; the 5 is skipped below
    // because draws must stay under the total of 5.
    std::vector<int64_t> candidates = {0};
    int64_t sum = 0;
    for (const auto& [k, w] : table) {
        candidates.push_back(sum + 1);
        sum += w;
        candidates.push_back(sum);
    }
    for (int64_t r : candidates) {
        if (r >= 0 && r < total && keyFor(table, r) == key) {
            return r;
        }
    }
    return std::nullopt;
}

// One spin of st played at a bet of 1 (so the credited win is the win in total bets) with the
// given draws, recording them.
struct Trial {
    // Empty when the engine could not play the spin; callers must test it before reading the
    // screen or win.
    std::optional<handle::SpinOutcome> Out;
    std::array<int64_t, kz4::config::Columns> Column{};
    std::vector<int64_t> Pro;
};

template <class ColumnDraw, class ProDraw>
Trial play(const SpinState& st, ColumnDraw&& column, ProDraw&& pro) {
    Trial t;
    // Counts the column draws asked for so far and picks the slot each is recorded in, so the
    // engine must ask in column order and for no more than Columns draws.
    size_t c = 0;
    handle::SpinDraws draws{
        .Column =
            [&](int64_t bound, std::string_view) {
                const int64_t r = column(c, bound);
                t.Column[c++] = r;
                return r;
            },
        .Pro =
            [&](int64_t bound) {
                // The number of draws recorded so far serves as the index of this one, so the
                // first weighted-table draw is asked for with 0.
                const int64_t r = pro(t.Pro.size(), bound);
                t.Pro.push_back(r);
                return r;
            },
    };
    t.Out =
        handle::PlaySpin(*st.Cfg, st.Idx, st.Record, st.FgCount, st.Status, 1.0, st.Select, draws);
    return t;
}

// Judges one played spin. minWinBets matters to BigWin alone and can be compared with the win
// directly because play bets 1: a threshold of 20 accepts a win of 20 or more.
bool hasProperty(Scenario scenario, const handle::SpinOutcome& out, double minWinBets) {
    switch (scenario) {
        case Scenario::Trigger:
            return out.Screen.IsScatter;
        case Scenario::Fu:
            return out.Screen.IsFu;
        case Scenario::Wild:
            return handle::WildInWin(out.Screen);
        case Scenario::BigWin:
            return out.Win >= minWinBets;
        case Scenario::NoWin:
            // A scatter screen is excluded even when it pays nothing, since it counts as a trigger
            // and not as a plain loss.
            return out.Win == 0 && !out.Screen.IsScatter;
    }
    return false;
}

// The exact figures of one reel set, worked out once per set and kept in cache.
kz4::analysis::SetFigures figures(FiguresCache& cache, const AxisWeight& set, bool free) {
    // The lock is held through the analysis, so two searches on a new set do not both compute it,
    // though requests for other sets wait too. The result is returned by copy and can be used
    // after the lock is released.
    std::lock_guard lock(cache.mu);
    // The key is the set's address, so sets must stay where they are in memory for as long as the
    // cache is used.
    const auto key = std::make_pair(&set, free);
    auto it = cache.bySet.find(key);
    if (it == cache.bySet.end()) {
        it = cache.bySet.emplace(key, kz4::analysis::AnalyseSet(set, free)).first;
    }
    return it->second;
}

// Whether the spin drew a wild multiplier: a free spin whose win includes a wild (FinalMul holds
// the total pay otherwise, so it cannot tell).
bool wildMultiplied(const SpinState& st, const handle::SpinOutcome& out) {
    return isFree(st) && handle::WildInWin(out.Screen);
}

// Fills the reply's description of a plan found on set.
void describe(pbdev::ForceRet& ret,
              const SpinState& st,
              const SetChoice& choice,
              const Plan& plan,
              const handle::SpinOutcome& out) {
    for (size_t c = 0; c < kz4::config::Columns; ++c) {
        ret.add_stops(kz4::config::StopPosition(*choice.Set, c, plan.Column[c]));
    }
    ret.set_reel_set(choice.Index);
    if (plan.Pro.empty()) {
        return;
    }
    // The fu prize is the first weighted draw and the wild multiplier the last. With a single
    // draw, front and back are the same element, so the screen tests decide which of the two it
    // is. A nullopt draw is left out of the reply because its value is not known yet.
    if (const std::optional<int64_t> fu = plan.Pro.front(); out.Screen.IsFu && fu) {
        ret.set_fu_prize(keyFor(st.Cfg->FuMulPro, *fu));
    }
    if (const std::optional<int64_t> mul = plan.Pro.back(); wildMultiplied(st, out) && mul) {
        ret.set_wild_mul(keyFor(st.Cfg->FreeGameMulPro.at(st.Record.Fsci), *mul));
    }
}

// Leaves Draws empty, which is how the force route tells a refusal from a plan it can queue.
Planned refuse(std::string err) {
    Planned p;
    p.Ret.set_err(std::move(err));
    return p;
}

// The draws that give the request's fu prize and wild multiplier (each when asked for), or why
// one of them is not in its table.
struct KeyDraws {
    std::optional<int64_t> Fu;
    std::optional<int64_t> Wild;
    std::string Err;
};

// A key that was not requested leaves its draw empty without an error. The fu prize is checked
// first, so its error hides one in the multiplier.
KeyDraws requestedKeys(const SpinState& st, const pbdev::ForceReq& req) {
    KeyDraws keys;
    if (req.has_fu_prize()) {
        keys.Fu = drawForKey(st.Cfg->FuMulPro, req.fu_prize());
        if (!keys.Fu) {
            keys.Err =
                "fuPrize: " + std::to_string(req.fu_prize()) + " is not in the fu prize table";
            return keys;
        }
    }
    if (req.has_wild_mul()) {
        // Uses find so that a choice without a multiplier table ends in the same refusal as a
        // multiplier the table does not list.
        auto table = st.Cfg->FreeGameMulPro.find(st.Record.Fsci);
        if (table != st.Cfg->FreeGameMulPro.end()) {
            keys.Wild = drawForKey(table->second, req.wild_mul());
        }
        if (!keys.Wild) {
            keys.Err = "wildMul: " + std::to_string(req.wild_mul()) +
                       " is not in the wild multiplier table of choice " +
                       std::to_string(st.Record.Fsci);
        }
    }
    return keys;
}

}  // namespace

Planned planStops(const SpinState& st, const pbdev::ForceReq& req) {
    // Must come first, since the loops below read one stop for each column by index.
    if (req.stops_size() != static_cast<int>(kz4::config::Columns)) {
        return refuse("stops: one stop per column, five in all");
    }
    const SetChoice choice = reelSet(st);
    if (!choice.Err.empty()) {
        return refuse(choice.Err);
    }
    Plan plan;
    for (size_t c = 0; c < kz4::config::Columns; ++c) {
        const int64_t stop = req.stops(static_cast<int>(c));
        const std::optional<int64_t> r = drawForStop(*choice.Set, c, stop);
        if (!r) {
            return refuse("stops[" + std::to_string(c) + "]: " + std::to_string(stop) +
                          " is not a stop of column " + std::to_string(c) + " (0 to " +
                          std::to_string(choice.Set->Reel[c].size() - 1) + " on reel set " +
                          std::to_string(choice.Index) + ")");
        }
        plan.Column[c] = *r;
    }
    const bool free = isFree(st);
    if (!free && (req.has_fu_prize() || req.has_wild_mul())) {
        return refuse("fuPrize and wildMul apply to free spins only");
    }
    const KeyDraws keys = requestedKeys(st, req);
    if (!keys.Err.empty()) {
        return refuse(keys.Err);
    }
    const std::optional<int64_t>& fuDraw = keys.Fu;
    const std::optional<int64_t>& wildDraw = keys.Wild;

    // Which weighted-table draws these stops make: the fu prize first, then the wild multiplier.
    const Trial t = play(
        st, [&](size_t c, int64_t) { return plan.Column[c]; },
        [](size_t, int64_t) { return int64_t{0}; });
    if (!t.Out) {
        return refuse("these stops cannot be played on reel set " + std::to_string(choice.Index));
    }
    const bool fu = t.Out->Screen.IsFu;
    const bool wild = wildMultiplied(st, *t.Out);
    if (req.has_fu_prize() && !fu) {
        return refuse("fuPrize: these stops give no fu prize");
    }
    if (req.has_wild_mul() && !wild) {
        return refuse("wildMul: these stops give no wild in a win");
    }
    // An empty draw is still pushed when no prize was asked for, because position carries the
    // meaning. If the stops give both and only the multiplier was requested, the list is {nullopt,
    // wildDraw}; dropping the first entry would hand the multiplier's draw to the fu prize.
    if (fu) {
        plan.Pro.push_back(fuDraw);
    }
    if (wild) {
        plan.Pro.push_back(wildDraw);
    }

    Planned p;
    for (size_t c = 0; c < kz4::config::Columns; ++c) {
        p.Ret.add_stops(req.stops(static_cast<int>(c)));
    }
    p.Ret.set_reel_set(choice.Index);
    // 0 means no prize was requested; the stops may still give one, which the real spin then draws
    // as usual.
    p.Ret.set_fu_prize(req.has_fu_prize() ? req.fu_prize() : 0);
    p.Ret.set_wild_mul(req.has_wild_mul() ? req.wild_mul() : 0);
    p.Draws = std::move(plan);
    return p;
}

Planned planScenario(const SpinState& st,
                     const pbdev::ForceReq& req,
                     pcg64& gen,
                     FiguresCache& cache,
                     const SearchBounds& bounds) {
    const std::optional<Scenario> scenario = parseScenario(req.scenario());
    if (!scenario) {
        return refuse("unknown scenario \"" + req.scenario() +
                      "\" (trigger, fu, wild, bigwin, nowin)");
    }
    if (req.has_fu_prize() && *scenario != Scenario::Fu) {
        return refuse("fuPrize goes with the fu scenario or with stops");
    }
    if (req.has_wild_mul() && *scenario != Scenario::Wild) {
        return refuse("wildMul goes with the wild scenario or with stops");
    }
    // Written as a negated comparison so that NaN is refused along with zero and negative values.
    if (*scenario == Scenario::BigWin && !(req.min_win_bets() > 0)) {
        return refuse("bigwin needs minWinBets above 0");
    }
    const SetChoice choice = reelSet(st);
    if (!choice.Err.empty()) {
        return refuse(choice.Err);
    }
    const bool free = isFree(st);
    if (!free && req.has_wild_mul()) {
        return refuse("wildMul applies to free spins only");
    }
    const KeyDraws keys = requestedKeys(st, req);
    if (!keys.Err.empty()) {
        return refuse(keys.Err);
    }
    const std::optional<int64_t>& fuDraw = keys.Fu;
    const std::optional<int64_t>& wildDraw = keys.Wild;

    const std::string where = " on reel set " + std::to_string(choice.Index);
    std::optional<double> exactProb;
    // These three have exact figures, so an impossible one is refused here without spending the
    // whole search on it.
    if (*scenario == Scenario::Trigger || *scenario == Scenario::Fu ||
        *scenario == Scenario::Wild) {
        const kz4::analysis::SetFigures f = figures(cache, *choice.Set, free);
        exactProb = *scenario == Scenario::Trigger ? f.TriggerProb
                    : *scenario == Scenario::Fu    ? f.FuProb
                                                   : f.WildProb;
        if (!(*exactProb > 0)) {
            return refuse("scenario " + req.scenario() + " cannot happen" + where);
        }
    }

    // Spins drawn as the streams would draw them, so the outcome forced is a typical one of its
    // kind. An estimated probability keeps sampling past the first find.
    const auto deadline = std::chrono::steady_clock::now() + bounds.MaxTime;
    // Serves both column and weighted-table draws, ignoring the index. It advances the caller's
    // generator, whose state the force route stores back, so the next search continues from there
    // and does not repeat the same spins.
    const auto draw = [&gen](auto, int64_t bound) {
        return static_cast<int64_t>(gen(static_cast<uint64_t>(bound)));
    };
    std::optional<Trial> found;
    int64_t samples = 0;
    int64_t hits = 0;
    while (samples < bounds.MaxSpins) {
        // The clock is read once in 256 spins, first when samples is 255, to keep its cost out of
        // the loop.
        if ((samples & 255) == 255 && std::chrono::steady_clock::now() > deadline) {
            break;
        }
        Trial t = play(st, draw, draw);
        ++samples;
        // A spin the engine could not play still counts as a sample, but never as a hit.
        if (t.Out && hasProperty(*scenario, *t.Out, req.min_win_bets())) {
            ++hits;
            if (!found) {
                found = std::move(t);
            }
        }
        // With an exact figure the first find ends the search. Otherwise sampling goes on to
        // MinSample: a big win first seen at spin 40 still runs to 20000 by default, and 50 hits
        // by then give 0.0025. The time limit can end this sooner, leaving an estimate from fewer
        // spins.
        if (found && (exactProb || samples >= bounds.MinSample)) {
            break;
        }
    }
    if (!found || !found->Out) {
        return refuse("scenario " + req.scenario() + " not found in " + std::to_string(samples) +
                      " spins" + where);
    }

    Plan plan;
    plan.Column = found->Column;
    // Every weighted draw of the found spin is fixed in the plan, unlike planStops, which leaves
    // unrequested ones open.
    for (int64_t r : found->Pro) {
        plan.Pro.emplace_back(r);
    }
    const handle::SpinOutcome& out = *found->Out;
    // The requested key replaces the drawn one after the search. The fu and wild scenarios are
    // judged on the screen and not on the win, so a different prize does not undo the match.
    if (fuDraw && out.Screen.IsFu) {
        plan.Pro.front() = fuDraw;
    }
    if (wildDraw && wildMultiplied(st, out)) {
        plan.Pro.back() = wildDraw;
    }

    Planned p;
    // This is the chance of the scenario alone; a requested prize or multiplier does not lower it.
    // A find implies at least one sample, so the divisor is not zero.
    p.Ret.set_probability(exactProb ? *exactProb
                                    : static_cast<double>(hits) / static_cast<double>(samples));
    p.Ret.set_exact(exactProb.has_value());
    p.Ret.set_samples(samples);
    // Must run before the plan is moved below, as it reads the plan's draws.
    describe(p.Ret, st, choice, plan, out);
    p.Draws = std::move(plan);
    return p;
}

}  // namespace kz4::dev
