#include "src/KZ4/method/player.h"

#include <memory>
#include <utility>

#include "lib/game/logic/slot_registry.h"

namespace kz4::method {

game::logic::SlotLock LockKnownPlayer(const utils::Header& header) {
    namespace logic = game::logic;
    const std::string token = utils::GetToken(header);
    const std::string uid = token.empty() ? std::string() : utils::GetUid(header);
    const std::string gt = utils::GetGameType(header);
    if (uid.empty() || !logic::HasSlot(gt, uid)) {
        return {};
    }
    std::shared_ptr<logic::Slot> found = logic::GetSlotWithinLimit(gt, uid);
    if (!found) {
        return {};
    }
    logic::SlotLock held = logic::LockCurrent(gt, uid, std::move(found));
    if (!held.Rec || !TokenMatches(*held.Rec, token)) {
        return {};
    }
    return held;
}

}  // namespace kz4::method
