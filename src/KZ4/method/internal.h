#pragma once

#include <string>

#include "lib/game/dbo/dbo.h"
#include "lib/game/logic/slot.h"
#include "lib/qel-server-core/core/flog/flog.h"
#include "src/KZ4/json/json.h"
#include "src/KZ4/json/unmarshal.h"
#include "src/KZ4/method/constants.h"

namespace kz4::method {

// The token check every game operation makes: the header must be non-empty and equal to the
// record's token. Expects the record locked.
inline bool tokenMatches(const game::logic::Slot& rec, const std::string& token) {
    return !token.empty() && token == game::dbo::GetNewest(rec.Token, Brand);
}

// The stored spin record of a player: empty Data is an empty record; an undecodable one is
// logged and used as far as it was read.
inline json::CustomData loadCustomData(std::string_view data) {
    json::CustomData cd;
    if (!data.empty() && !json::UnmarshalJSON(data, cd).empty()) {
        core::flog::Log.Error("unmarshal customData error");
    }
    return cd;
}

}  // namespace kz4::method
