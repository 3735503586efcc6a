#include <chrono>
#include <cstdio>
#include <ctime>
#include <random>
#include <string>
#include <utility>

#include "lib/game/logic/slot_registry.h"
#include "lib/qel-server-core/core/flog/flog.h"
#include "src/KZ4/dev/dev.h"
#include "src/KZ4/dev/internal.h"
#include "src/KZ4/method/handle/win_eval.h"
#include "src/KZ4/method/player.h"
#include "src/KZ4/metrics/metrics.h"

namespace kz4::dev {

using core::flog::Log;

namespace {

constexpr std::string_view spinPath = "/kz4/slot/spin";

uint64_t splitMix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// FNV-1a: a hash of the uid that is the same in every build and process.
uint64_t textHash(std::string_view s) {
    uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char ch : s) {
        h = (h ^ ch) * 0x100000001b3ULL;
    }
    return h;
}

// The column a stream name draws for ("RealAxisCol1" is column 0); other names map to 0.
size_t columnOf(std::string_view name) {
    if (!name.empty() && name.back() >= '1' &&
        name.back() <= '0' + static_cast<int>(kz4::config::Columns)) {
        return static_cast<size_t>(name.back() - '1');
    }
    return 0;
}

int64_t drawFrom(PlayerState& p, pcg64& gen, int64_t bound) {
    std::lock_guard lock(p.mu);
    return static_cast<int64_t>(gen(static_cast<uint64_t>(bound)));
}

method::handle::SpinDraws seededDraws(const std::shared_ptr<PlayerState>& player) {
    return method::handle::SpinDraws{
        .Column =
            [player](int64_t bound, std::string_view name) {
                return drawFrom(*player, player->Seeded.Column[columnOf(name)], bound);
            },
        .Pro = [player](int64_t bound) { return drawFrom(*player, player->Seeded.Pro, bound); },
    };
}

// The draws of a forced spin: the plan's, and the usual ones where it leaves a draw open.
method::handle::SpinDraws replayDraws(Controls& c,
                                      const Plan& plan,
                                      const std::shared_ptr<PlayerState>& player,
                                      bool seeded) {
    auto next = std::make_shared<size_t>(0);
    return method::handle::SpinDraws{
        .Column =
            [column = plan.Column](int64_t bound, std::string_view name) {
                // A plan made for another reel set still draws inside this one.
                const int64_t r = column[columnOf(name)];
                return r < bound ? r : r % bound;
            },
        .Pro =
            [&c, pro = plan.Pro, next, player, seeded](int64_t bound) {
                const size_t k = (*next)++;
                if (k < pro.size() && pro[k] && *pro[k] < bound) {
                    return *pro[k];
                }
                return seeded ? drawFrom(*player, player->Seeded.Pro, bound) : c.Pro.Intn(bound);
            },
    };
}

std::string utcMillis(std::chrono::system_clock::time_point at) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
    const std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[40];
    const size_t n = std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &tm);
    std::snprintf(buf + n, sizeof(buf) - n, ".%03dZ", static_cast<int>(ms % 1000));
    return buf;
}

// Keeps a booked round in the player's history (the newest historyLength), with what it drew, and
// drops the forced outcome it used. reels: the player's own set it played on, null for the
// server's.
void keepRound(const Controls& c,
               PlayerState& p,
               bool forced,
               const kz4::config::ReelSet* reels,
               const method::BookedSpin& b) {
    pbdev::Round round;
    round.set_order_id(b.Ret.orderid());
    round.set_time(utcMillis(std::chrono::system_clock::now()));
    round.set_bet(b.Bet);
    round.set_cost(b.Cost);
    round.set_win(b.Win);
    round.set_balance_after(b.Ret.balance());
    round.set_free_spins_left(b.Ret.free());
    round.set_spin_list(b.Ret.spinlist());
    round.set_forced(forced);
    const method::handle::SpinDrawn& d = b.Drawn;
    for (const int64_t stop : d.Stops) {
        round.add_stops(stop);
    }
    round.set_fu_prize(d.FuPrize);
    round.set_wild_mul(d.WildMul);
    KeptRound kept{
        .Round = std::move(round),
        .Draws = Plan{.Column = d.Column, .Pro = {d.Pro.begin(), d.Pro.end()}},
        .Free = d.ReelSet != 0,
        .SetIndex = d.ReelSet,
        .Reels = reels,
    };
    if (forced && c.Metrics != nullptr) {
        c.Metrics->ForcedSpin();
    }
    std::lock_guard lock(p.mu);
    // With a store the spin's own save took the forced outcome off the queue already.
    if (forced && !p.Queue.empty() && !c.Players.UsingStore()) {
        p.Queue.pop_front();
    }
    p.History.push_front(std::move(kept));
    while (p.History.size() > historyLength) {
        p.History.pop_back();
    }
}

int64_t jitter(int64_t limit) {
    thread_local std::minstd_rand gen(std::random_device{}());
    return std::uniform_int_distribution<int64_t>(0, limit)(gen);
}

}  // namespace

Streams seedStreams(int64_t seed, std::string_view uid) {
    uint64_t base = splitMix(textHash(uid));
    if (seed != 0) {
        base = splitMix(base ^ splitMix(static_cast<uint64_t>(seed)));
    } else {
        base = splitMix(base ^ static_cast<uint64_t>(
                                   std::chrono::system_clock::now().time_since_epoch().count()));
    }
    auto stream = [base](uint64_t i) { return pcg64(splitMix(base + i), i); };
    return Streams{
        .Column = {stream(1), stream(2), stream(3), stream(4), stream(5)},
        .Pro = stream(6),
        .Search = stream(7),
    };
}

namespace {

// The record's save hook for the attached state: the state as the store keeps it.
std::string encodeAttached(game::logic::Slot& rec) {
    if (rec.AttachedBy == nullptr || !rec.Attached) {
        return rec.AttachedStored;
    }
    return encodeState(*static_cast<const Controls*>(rec.AttachedBy), rec.dbo.Uid,
                       *std::static_pointer_cast<PlayerState>(rec.Attached));
}

// Attaches state to rec as c's; with a store, saves write it back.
void attach(const Controls& c, game::logic::Slot& rec, std::shared_ptr<PlayerState> state) {
    rec.AttachedBy = &c;
    rec.Attached = std::move(state);
    if (c.Players.UsingStore()) {
        rec.EncodeAttached = &encodeAttached;
    }
}

// With a store, the state stored with the record, attached; null when none is stored. A stored
// state that does not decode is logged and dropped.
std::shared_ptr<PlayerState> loadStored(const Controls& c, game::logic::Slot& rec) {
    if (rec.AttachedStored.empty()) {
        return nullptr;
    }
    auto state = std::make_shared<PlayerState>();
    if (!decodeState(c, rec.dbo.Uid, rec.AttachedStored, *state)) {
        Log.Errorf("stored development-controls state of %v does not decode; starting afresh",
                   utils::LogSafe(rec.dbo.Uid));
        return nullptr;
    }
    attach(c, rec, state);
    return state;
}

}  // namespace

std::shared_ptr<PlayerState> findPlayerState(const Controls& c, game::logic::Slot& rec) {
    if (rec.AttachedBy == &c) {
        return std::static_pointer_cast<PlayerState>(rec.Attached);
    }
    // A load from the store drops what the record had attached.
    return c.Players.UsingStore() ? loadStored(c, rec) : nullptr;
}

std::shared_ptr<PlayerState> playerState(const Controls& c,
                                         game::logic::Slot& rec,
                                         std::string_view uid) {
    if (std::shared_ptr<PlayerState> state = findPlayerState(c, rec)) {
        return state;
    }
    auto fresh = std::make_shared<PlayerState>();
    fresh->Seeded = seedStreams(c.Seed, uid);
    attach(c, rec, fresh);
    return fresh;
}

std::string persist(const Controls& c, const game::logic::SlotLock& held) {
    if (!c.Players.UsingStore()) {
        return {};
    }
    const bool saved = c.Players.SaveUserData(held).empty();
    // A control's save that lost a race is refused, never worked out again: clear the mark so
    // that no operation around it runs again for it.
    game::logic::TakeSaveConflict();
    return saved ? std::string() : std::string(method::ErrBusy);
}

bool LoopbackListen(std::string_view listen) {
    std::string_view host = listen;
    if (!host.empty() && host.front() == '[') {
        const size_t close = host.find(']');
        host = close == std::string_view::npos ? host.substr(1) : host.substr(1, close - 1);
    } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
        host = host.substr(0, colon);
    }
    if (host == "localhost" || host == "::1") {
        return true;
    }
    // 127.0.0.0/8: four dotted numbers, the first 127.
    if (!host.starts_with("127.")) {
        return false;
    }
    int parts = 0;
    size_t i = 0;
    while (i <= host.size()) {
        size_t end = host.find('.', i);
        if (end == std::string_view::npos) {
            end = host.size();
        }
        const std::string_view part = host.substr(i, end - i);
        if (part.empty() || part.size() > 3 ||
            part.find_first_not_of("0123456789") != std::string_view::npos ||
            std::stoi(std::string(part)) > 255) {
            return false;
        }
        ++parts;
        i = end + 1;
    }
    return parts == 4;
}

method::SpinHook SpinHookOf(Controls& c) {
    return method::SpinHook{
        .Begin =
            [&c](game::logic::Slot& rec, std::string_view, std::string_view uid) {
                method::SpinPlan plan;
                std::shared_ptr<PlayerState> player = playerState(c, rec, uid);
                const bool seeded = c.Seed != 0;
                bool forced = false;
                const kz4::config::ReelSet* reels = nullptr;
                {
                    std::lock_guard lock(player->mu);
                    plan.Reels = player->Reels;
                    reels = player->Reels;
                    if (!player->Queue.empty()) {
                        forced = true;
                        plan.Draws = replayDraws(c, player->Queue.front(), player, seeded);
                        // With a store, the outcome leaves the queue in the same save that books
                        // the spin; a spin that books nothing saves nothing, and the next load
                        // finds the outcome still queued.
                        if (c.Players.UsingStore()) {
                            player->Queue.pop_front();
                        }
                    } else if (seeded) {
                        plan.Draws = seededDraws(player);
                    }
                }
                plan.Booked = [&c, player = std::move(player), forced,
                               reels](const method::BookedSpin& b) {
                    keepRound(c, *player, forced, reels, b);
                    // With a store the round reaches the stored history in a save of its own.
                    if (b.Held != nullptr && !persist(c, *b.Held).empty()) {
                        Log.Warnf("round %v left out of the stored history: the save failed",
                                  b.Ret.orderid());
                    }
                };
                return plan;
            },
    };
}

void ServeWithFaults(Controls& c,
                     const utils::Request& r,
                     utils::Response& w,
                     const Handler& next) {
    // Armed faults are used only by requests that pass the game routes' token check, so nobody
    // else can drain them. Faults hang on a player's record: a request without a token, or for a
    // player without a record, has none, and the look creates no record.
    Fault f;
    if (const game::logic::SlotLock held = method::LockKnownPlayer(c.Players, r.Headers);
        held.Rec) {
        if (const std::shared_ptr<PlayerState> p = findPlayerState(c, *held.Rec)) {
            {
                std::lock_guard lock(p->mu);
                if (p->Armed.Count > 0) {
                    f = p->Armed;
                    --p->Armed.Count;
                }
            }
            // With a store, a fault used on one server is used up on every server; one that
            // cannot be marked used is not served.
            if (f.Count > 0 && !persist(c, held).empty()) {
                f = Fault{};
            }
        }
    }
    if (f.Count == 0) {
        next(r, w);
        return;
    }
    if (!f.Error.empty()) {
        // Refused before the operation runs: nothing is booked.
        if (r.Path == spinPath) {
            slot::SpinRet ret;
            ret.set_err(f.Error);
            utils::WriteProtobuf(w, ret.SerializeAsString());
            utils::SetOutcome(w, f.Error);
        } else {
            utils::WriteProtobuf(w, {});
            utils::SetOutcome(w);
        }
    } else {
        next(r, w);
    }
    w.Delay = std::chrono::milliseconds(f.DelayMs + (f.JitterMs > 0 ? jitter(f.JitterMs) : 0));
    w.Drop = f.Drop;
}

}  // namespace kz4::dev
