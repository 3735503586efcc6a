/*
 * Finds an already registered player for callers outside the game operations and returns the
 * record locked, or an empty lock on any mismatch.
 */
#include "src/KZ4/method/player.h"

#include <memory>
#include <utility>

#include "lib/game/logic/slot_registry.h"

namespace kz4::method {

game::logic::SlotLock LockKnownPlayer(game::logic::Registry& players, const utils::Header& header) {
    namespace logic = game::logic;
    const std::string token = utils::GetToken(header);
    const std::string uid = token.empty() ? std::string() : utils::GetUid(header);
    const std::string gt = utils::GetGameType(header);
    // HasSlot comes first because GetSlotWithinLimit would register an unknown uid; an empty token
    // also ends here, having left uid empty.
    if (uid.empty() || !players.HasSlot(gt, uid)) {
        return {};
    }
    std::shared_ptr<logic::Slot> found = players.GetSlotWithinLimit(gt, uid);
    if (!found) {
        return {};
    }
    logic::SlotLock held = players.LockCurrent(gt, uid, std::move(found));
    if (!held.Rec || !TokenMatches(*held.Rec, token)) {
        return {};
    }
    return held;
}

}  // namespace kz4::method
