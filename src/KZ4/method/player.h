#pragma once

#include <string>

#include "lib/game/dbo/dbo.h"
#include "lib/game/logic/slot.h"
#include "src/KZ4/method/constants.h"

namespace kz4::method {

// The token check every game operation makes: token is non-empty and the record's login token.
// Expects the record locked.
inline bool TokenMatches(const game::logic::Slot& rec, const std::string& token) {
    return !token.empty() && token == game::dbo::GetNewest(rec.Token, Brand);
}

}  // namespace kz4::method
