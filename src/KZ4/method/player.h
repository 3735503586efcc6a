#pragma once

#include <string>

#include "lib/game/dbo/dbo.h"
#include "lib/game/logic/slot_registry.h"
#include "lib/utils/utils.h"
#include "src/KZ4/method/constants.h"

namespace kz4::method {

// The token check every game operation makes: token is non-empty and the record's login token.
// Expects the record locked.
inline bool TokenMatches(const game::logic::Slot& rec, const std::string& token) {
    return !token.empty() && token == game::dbo::GetNewest(rec.Token, Brand);
}

// The record of the player the uid, gt and token headers name, locked, when it is registered and
// the token matches; otherwise an empty lock. Creates and stamps no record that is not there, so
// a layer above the game can look a player up without giving a stranger a record.
game::logic::SlotLock LockKnownPlayer(game::logic::Registry& players, const utils::Header& header);

}  // namespace kz4::method
