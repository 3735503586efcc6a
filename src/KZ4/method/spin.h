#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "pb/slot/slot.pb.h"

#include "lib/game/logic/slot_registry.h"
#include "lib/utils/utils.h"
#include "src/KZ4/method/handle/spin_engine.h"
#include "src/KZ4/metrics/metrics.h"

namespace kz4::method {

// A spin once booked, as a hook hears of it. Amounts in play money.
struct BookedSpin {
    const slot::SpinRet& Ret;
    double Bet = 0;
    double Cost = 0;
    double Win = 0;
    const handle::SpinDrawn& Drawn;               // what the spin drew
    const game::logic::SlotLock* Held = nullptr;  // the player's record, still locked
};

// What a hook adds to one spin.
struct SpinPlan {
    std::optional<handle::SpinDraws> Draws;         // none: the player's own streams
    std::function<void(const BookedSpin&)> Booked;  // may be empty
    const config::ReelSet* Reels = nullptr;         // another loaded set; null: the route's
};

// What a slice above the game (the development controls) adds to every spin, decided once when
// the routes are set up. Begin runs with the player's record locked, before the spin is drawn;
// the plan's Booked runs under the same lock once the spin is booked, and not for a spin that is
// refused. rec is the locked record, gt and uid its key.
struct SpinHook {
    std::function<SpinPlan(game::logic::Slot& rec, std::string_view gt, std::string_view uid)>
        Begin;
};

// What the spin route plays on, handed down from start-up; everything it names outlives the
// spins.
struct SpinContext {
    game::logic::Registry& Players;
    handle::GameRandom& Random;
    const config::ReelSet& Reels;
    const SpinHook* Hook = nullptr;      // null: a plain spin
    metrics::Metrics* Counts = nullptr;  // where a played spin is counted; null: nowhere
};

// Plays one spin for the player named by the uid, gt and token headers.
slot::SpinRet Spin(const SpinContext& game, const utils::Header& header, const slot::SpinReq& req);

}  // namespace kz4::method
