#pragma once

#include "pb/slot/slot.pb.h"

#include "lib/game/logic/slot_registry.h"
#include "lib/utils/utils.h"

namespace kz4::method {

// Registers bought free-game series at BuyBonus times the bet each; nothing is charged here. A
// purchase is refused, the reply reporting the stored bet and count unchanged, when its bet is
// negative or not finite, its count below 1, a free game is pending, its price is not finite or
// neither balance covers it.
slot::BuyFreeRet BuyFree(game::logic::Registry& players,
                         const utils::Header& header,
                         const slot::BuyFreeReq& req);

// Takes the player's free-game choice; err "no free mode" when no choice is pending.
slot::PlayerSelectRet PlayerSelect(game::logic::Registry& players,
                                   const utils::Header& header,
                                   const slot::PlayerSelectReq& req);

}  // namespace kz4::method
