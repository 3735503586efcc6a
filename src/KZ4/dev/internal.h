#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pcg_random.hpp>

#include "pb/dev/dev.pb.h"

#include "lib/game/dbo/dbo.h"
#include "lib/game/logic/slot.h"
#include "src/KZ4/config/axis.h"
#include "src/KZ4/dev/dev.h"
#include "src/KZ4/json/json.h"
#include "src/KZ4/method/constants.h"

namespace kz4::dev {

namespace pbdev = ::dev;

inline constexpr size_t maxQueued = 100;
inline constexpr std::string_view queueFull = "at most 100 forced outcomes may wait";
inline constexpr std::string_view searchesBusy =
    "too many forced outcomes are being worked out (8 in all, 2 for one player); try again";
inline constexpr size_t historyLength = 50;

inline constexpr int64_t maxFaultCount = 1000;
inline constexpr int64_t maxFaultDelayMs = 30000;

// The draws of one forced spin, in the order the engine asks for them.
struct Plan {
    std::array<int64_t, kz4::config::Columns> Column{};  // each column's draw, in [0, AllWeight[c])
    // The weighted-table draws (fu prize, then wild multiplier); nullopt: drawn as usual.
    std::vector<std::optional<int64_t>> Pro;
};

// Faults armed for the player's next Count game requests.
struct Fault {
    int64_t DelayMs = 0;
    int64_t JitterMs = 0;
    std::string Error;
    bool Drop = false;
    int64_t Count = 0;
};

// A player's seeded generators: one per column stream, one for the weighted-table draws, one for
// the scenario search.
struct Streams {
    std::array<pcg64, kz4::config::Columns> Column;
    pcg64 Pro;
    pcg64 Search;
};

// A round in a player's history: what the history route shows, and what a replay needs to play
// the same outcome again in the same kind of round.
struct KeptRound {
    pbdev::Round Round;
    Plan Draws;
    bool Free = false;     // a free spin (else a base or purchase spin)
    int64_t SetIndex = 0;  // the configuration's set it played: 0 base, 1 to 5 a choice
    const kz4::config::ReelSet* Reels = nullptr;  // the player's own set then; null: the server's
};

// Everything the development controls keep for one player (game type + uid). All fields under mu.
struct PlayerState {
    std::mutex mu;
    std::deque<Plan> Queue;         // forced outcomes, first in first out
    std::deque<KeptRound> History;  // newest first
    Fault Armed;
    Streams Seeded;  // used only when KZ4.Dev.Seed is set
    const kz4::config::ReelSet* Reels =
        nullptr;  // a set chosen for this player; null: the server's
};

// The state c keeps on rec, the record of uid, created (with its streams seeded) on first use.
// With a player store it is read from the record's stored state at the first use after each load
// (what this server held before may be stale), and written back with each save. Expects rec
// locked.
std::shared_ptr<PlayerState> playerState(const Controls& c,
                                         game::logic::Slot& rec,
                                         std::string_view uid);

// The state c keeps on rec if there is one. Expects rec locked.
std::shared_ptr<PlayerState> findPlayerState(const Controls& c, game::logic::Slot& rec);

// The player's state as a store keeps it (locks p.mu), and back; false for a text that does not
// decode.
// The seeded generators travel as their steps from the seed of KZ4.Dev.Seed and uid.
std::string encodeState(const Controls& c, std::string_view uid, PlayerState& p);
bool decodeState(const Controls& c, std::string_view uid, std::string_view text, PlayerState& p);

// With a player store, saves the held record so that a change of the controls' state reaches
// every server: empty text, or the refusal's key. Call with no PlayerState lock held. Without a
// store the state lives on the record already, and this does nothing.
std::string persist(const Controls& c, const game::logic::SlotLock& held);

// Generators for seed and uid: the same pair gives the same streams in every process. Seed 0
// seeds them from the clock instead.
Streams seedStreams(int64_t seed, std::string_view uid);

// What the next spin of a player plays on, read from the player's record.
struct SpinState {
    const kz4::config::AxisConfig* Cfg = nullptr;
    int64_t Idx = 0;  // the configuration's index
    json::CustomData Record;
    int64_t FgCount = 0;
    int64_t Status = 0;
    int64_t Select = 0;
};

// The outcome of planning a forced spin: Ret.err non-empty when refused, else Draws is set and
// Ret describes it.
struct Planned {
    pbdev::ForceRet Ret;
    std::optional<Plan> Draws;
};

// Limits of a scenario search.
struct SearchBounds {
    int64_t MaxSpins = 200000;
    std::chrono::milliseconds MaxTime{2000};
    int64_t MinSample = 20000;  // spins an estimated probability is taken over, at least
};

// Exact draws: the stops per column (and the fu prize and wild multiplier of a free spin) turned
// into the draws that give them on the reel set of st.
Planned planStops(const SpinState& st, const pbdev::ForceReq& req);

// A scenario: spins drawn from gen on st until one has the scenario's property; the probability
// is the set's exact figure for trigger, fu and wild, else the share of sampled spins.
Planned planScenario(const SpinState& st,
                     const pbdev::ForceReq& req,
                     pcg64& gen,
                     FiguresCache& figures,
                     const SearchBounds& bounds = {});

}  // namespace kz4::dev
