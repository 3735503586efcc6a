#pragma once

#include <string_view>

#include "lib/game/logic/slot_registry.h"
#include "src/KZ4/route/router.h"

// Safe retries: a client that sends the same Idempotency-Key again (its connection dropped before
// the reply) gets the first reply instead of a second booking.
namespace kz4::route {

inline constexpr std::string_view IdempotencyHeader = "Idempotency-Key";
inline constexpr size_t MaxIdempotencyKey = 64;
inline constexpr size_t KeptRepliesPerPlayer = 4;
inline constexpr int64_t KeptReplyMillis = int64_t{10} * 60 * 1000;

// next behind the retry keys: a request without the header, or for a player without a record or
// with another token, runs next as it is. For a player's request with a key, the latest 4 keyed
// replies of the last 10 minutes are looked up under the player's own lock: the same key, route
// and body get the kept reply byte for byte and next does not run; the same key with another
// route or body gets 409; a new key runs next and keeps its reply when it succeeded (a refusal
// books nothing, so its retry runs again). A key over 64 characters gets 400.
Handler WithIdempotency(game::logic::Registry& players, Handler next);

}  // namespace kz4::route
