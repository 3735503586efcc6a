#pragma once

#include "pb/slot/slot.pb.h"

#include "lib/game/logic/slot_registry.h"
#include "lib/utils/utils.h"

namespace kz4::method {

// Balance, bet, stored spin record and bet table of the player.
slot::GetInfoRet GetInfo(game::logic::Registry& players,
                         const utils::Header& header,
                         const slot::GetInfoReq& req);

// The queued free-game screens while a free-game choice is pending or made.
slot::GetFreeInfoRet GetFreeInfo(game::logic::Registry& players,
                                 const utils::Header& header,
                                 const slot::GetFreeInfoReq& req);

// The heartbeat: keeps the player's record alive; always carries an empty info.
slot::HeartRet Heart(game::logic::Registry& players,
                     const utils::Header& header,
                     const slot::HeartReq& req);

}  // namespace kz4::method
