#pragma once

#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "lib/game/dbo/dbo.h"
#include "lib/game/logic/slot.h"
#include "lib/game/logic/slot_registry.h"
#include "lib/qel-server-core/core/flog/flog.h"
#include "lib/utils/utils.h"
#include "src/KZ4/json/json.h"
#include "src/KZ4/json/unmarshal.h"
#include "src/KZ4/method/constants.h"
#include "src/KZ4/method/player.h"

namespace kz4::method {

// Logged, with the user id and the game type, when a request names an unknown player while the
// registry holds its limit of records.
inline constexpr std::string_view PlayerLimitLog = "player limit reached";

// The stored spin record of a player: empty Data is an empty record; an undecodable one is
// logged and used as far as it was read.
inline json::CustomData loadCustomData(std::string_view data,
                                       std::source_location loc = std::source_location::current()) {
    json::CustomData cd;
    if (!data.empty() && !json::UnmarshalJSON(data, cd).empty()) {
        core::flog::Log.Error(core::flog::FormatAt("unmarshal customData error", loc));
    }
    return cd;
}

// The player a game operation acts for, with the record locked from here to the operation's end.
struct Player {
    std::string Uid;
    std::string Gt;
    game::logic::SlotLock Held;
};

// The common start of the operations that serve only this game type: an empty uid header logs
// uidError at error level; a gt header other than GameType logs "gameType error \n"; then the
// record is fetched with GetSlotWithinLimit and locked (at the player limit, an unknown uid logs
// PlayerLimitLog at warning level), and a failed token check logs "token error"
// followed by the user id and the game type at warning level. Returns nullopt after such a log
// line; the caller then answers its empty reply. Log lines carry the caller's position.
inline std::optional<Player> openPlayer(
    game::logic::Registry& players,
    const utils::Header& header,
    std::string_view uidError,
    std::source_location loc = std::source_location::current()) {
    using core::flog::FormatAt;
    Player p;
    p.Uid = utils::GetUid(header);
    if (p.Uid.empty()) {
        core::flog::Log.Errorf(FormatAt(uidError, loc));
        return std::nullopt;
    }
    p.Gt = utils::GetGameType(header);
    if (p.Gt != GameType) {
        core::flog::Log.Errorf(FormatAt("gameType error \n", loc));
        return std::nullopt;
    }
    // At the player limit an unknown uid gets no record: it is refused as a fresh record's empty
    // token would be.
    std::shared_ptr<game::logic::Slot> rec = players.GetSlotWithinLimit(p.Gt, p.Uid);
    if (!rec) {
        core::flog::Log.Warn(FormatAt(PlayerLimitLog, loc), p.Uid, p.Gt);
        return std::nullopt;
    }
    p.Held = players.LockCurrent(p.Gt, p.Uid, std::move(rec));
    if (!p.Held.Rec) {
        // A store fault is logged by the store, once a second.
        if (!p.Held.StoreFault) {
            core::flog::Log.Warn(FormatAt(PlayerLimitLog, loc), p.Uid, p.Gt);
        }
        return std::nullopt;
    }
    if (!TokenMatches(*p.Held.Rec, utils::GetToken(header))) {
        core::flog::Log.Warn(FormatAt("token error", loc), p.Uid, p.Gt);
        return std::nullopt;
    }
    return p;
}

// Whether an operation whose saves all failed must refuse instead of answering with what it
// wrote: with a store, a failed save booked nothing, so the reply must not say it did.
inline bool refuseUnsaved(const game::logic::Registry& players, bool saved) {
    return !saved && players.UsingStore();
}

// Runs op, and with a store runs it again while its save lost the race to another server's save
// of the player (nothing was booked and op refused), at most MaxSaveAttempts runs in all: each
// run fetches the record that won, checks and draws on it, and saves on its version.
template <class F>
auto runUntilSaved(F&& op) {
    game::logic::TakeSaveConflict();
    auto ret = op();
    for (int i = 1; i < game::logic::MaxSaveAttempts && game::logic::TakeSaveConflict(); ++i) {
        ret = op();
    }
    return ret;
}

// SaveWithRetry for an operation that fetched and locked held itself moments ago with
// LockCurrent: its first attempt writes on held without fetching the record again, since held is
// the registered record and nothing replaces a record while its lock is held. One registry lookup
// per request instead of two.
template <class F>
bool saveHeld(game::logic::Registry& players,
              std::string_view gameType,
              std::string_view uid,
              game::logic::SlotLock& held,
              F&& attempt) {
    return players.SaveWithRetry(gameType, uid, held, std::forward<F>(attempt), true);
}

}  // namespace kz4::method
