// The development controls' state of a player as a shared player store keeps it.

#include "lib/qel-server-core/core/flog/flog.h"
#include "src/KZ4/dev/internal.h"

namespace kz4::dev {

namespace {

void putPlan(const Plan& plan, pbdev::StoredPlan& out) {
    for (const int64_t c : plan.Column) {
        out.add_column(c);
    }
    for (const std::optional<int64_t>& p : plan.Pro) {
        out.add_pro(p ? *p : -1);
    }
}

Plan takePlan(const pbdev::StoredPlan& in) {
    Plan plan;
    for (size_t i = 0; i < plan.Column.size() && i < static_cast<size_t>(in.column_size()); ++i) {
        plan.Column[i] = in.column(static_cast<int>(i));
    }
    for (const int64_t p : in.pro()) {
        plan.Pro.push_back(p >= 0 ? std::optional<int64_t>(p) : std::nullopt);
    }
    return plan;
}

std::string setName(const kz4::config::ReelSet* reels) {
    return reels != nullptr ? reels->Name() : std::string();
}

// The loaded set of that name; null for none (the server's own), and for a set this server did
// not load, which then plays the server's own.
const kz4::config::ReelSet* setNamed(const Controls& c, const std::string& name) {
    return name.empty() ? nullptr : c.Sets.Find(name);
}

}  // namespace

// The player's generators in one row, in the order their steps are stored.
std::array<pcg64*, 7> streamsOf(Streams& s) {
    return {&s.Column[0], &s.Column[1], &s.Column[2], &s.Column[3],
            &s.Column[4], &s.Pro,       &s.Search};
}

std::string encodeState(const Controls& c, std::string_view uid, PlayerState& p) {
    pbdev::StoredPlayer out;
    // Seeded from KZ4.Dev.Seed, each generator is its seed's moved on by some steps: those are
    // stored, and every server with the same seed rebuilds the generator from them.
    Streams start = c.Seed != 0 ? seedStreams(c.Seed, uid) : Streams{};
    std::lock_guard lock(p.mu);
    for (const Plan& plan : p.Queue) {
        putPlan(plan, *out.add_queue());
    }
    for (const KeptRound& kept : p.History) {
        pbdev::StoredRound& r = *out.add_history();
        *r.mutable_round() = kept.Round;
        putPlan(kept.Draws, *r.mutable_draws());
        r.set_free(kept.Free);
        r.set_set_index(kept.SetIndex);
        r.set_reels(setName(kept.Reels));
    }
    out.set_fault_delay_ms(p.Armed.DelayMs);
    out.set_fault_jitter_ms(p.Armed.JitterMs);
    out.set_fault_error(p.Armed.Error);
    out.set_fault_drop(p.Armed.Drop);
    out.set_fault_count(p.Armed.Count);
    if (c.Seed != 0) {
        const std::array<pcg64*, 7> from = streamsOf(start);
        const std::array<pcg64*, 7> now = streamsOf(p.Seeded);
        for (size_t i = 0; i < from.size(); ++i) {
            const pcg_extras::pcg128_t steps = *now[i] - *from[i];
            out.add_stream_steps(static_cast<uint64_t>(steps >> 64));
            out.add_stream_steps(static_cast<uint64_t>(steps));
        }
    }
    out.set_reels(setName(p.Reels));
    return out.SerializeAsString();
}

bool decodeState(const Controls& c, std::string_view uid, std::string_view text, PlayerState& p) {
    pbdev::StoredPlayer in;
    if (!in.ParseFromArray(text.data(), static_cast<int>(text.size()))) {
        return false;
    }
    Streams seeded = seedStreams(c.Seed, uid);
    if (c.Seed != 0) {
        const std::array<pcg64*, 7> gens = streamsOf(seeded);
        if (in.stream_steps_size() != static_cast<int>(2 * gens.size())) {
            return false;
        }
        for (size_t i = 0; i < gens.size(); ++i) {
            const auto hi =
                static_cast<pcg_extras::pcg128_t>(in.stream_steps(static_cast<int>(2 * i)));
            const auto lo =
                static_cast<pcg_extras::pcg128_t>(in.stream_steps(static_cast<int>(2 * i + 1)));
            gens[i]->advance((hi << 64) | lo);
        }
    }
    std::lock_guard lock(p.mu);
    p.Seeded = seeded;
    p.Queue.clear();
    for (const pbdev::StoredPlan& plan : in.queue()) {
        p.Queue.push_back(takePlan(plan));
    }
    p.History.clear();
    for (const pbdev::StoredRound& r : in.history()) {
        p.History.push_back(KeptRound{
            .Round = r.round(),
            .Draws = takePlan(r.draws()),
            .Free = r.free(),
            .SetIndex = r.set_index(),
            .Reels = setNamed(c, r.reels()),
        });
    }
    p.Armed = Fault{
        .DelayMs = in.fault_delay_ms(),
        .JitterMs = in.fault_jitter_ms(),
        .Error = in.fault_error(),
        .Drop = in.fault_drop(),
        .Count = in.fault_count(),
    };
    p.Reels = setNamed(c, in.reels());
    return true;
}

}  // namespace kz4::dev
