#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/game/dbo/dbo.h"

namespace game::logic {

// One reply kept for a retry: the request it answered and the reply's bytes.
struct KeptReply {
    std::string Key;            // the request's Idempotency-Key
    std::string Path;           // the route it was sent to
    std::string RequestSha256;  // the request body's digest
    int Status = 0;
    std::string ContentType;
    std::string Body;
    std::string Outcome;
    int64_t AtMillis = 0;  // when it was answered, Unix milliseconds
};

// A player's kept replies, newest first. All under mu, which a keyed request holds while its
// operation runs, so a retry racing the first attempt waits for its reply.
struct KeptReplies {
    std::mutex mu;
    std::deque<KeptReply> Latest;
};

// One player's record: every value of the player's state as a versioned field of its own data
// object. Owned by the registry through std::shared_ptr; an operation keeps its pointer alive for
// the whole request even if the registry drops the key meanwhile. The fields are read and written
// only while the record is locked (see SlotLock). Neither copyable nor movable: it holds its lock.
struct Slot {
    dbo::Dbo dbo;  // GameType and Uid of the record

    dbo::DboFloat Balance;        // "balance": play money; starts at 100000
    dbo::DboFloat Bet;            // "bet": bet last played or bought; starts at 2
    dbo::DboInt FreeSpCount;      // "freeSpCount": bought free-game series still to pay for
    dbo::DboFloat RealBalance;    // "realBalance": second balance, see the spin booking
    dbo::DboString Ops;           // "ops": operator code, passed to the spin engine
    dbo::DboString Opid;          // "opid"
    dbo::DboString IsAddBalance;  // "isAddBalance": "1" once the starting credit is granted
    dbo::DboFloat SpinBalance;    // "spinBalance": sum of the costs of all spins
    dbo::DboInt SpinCount;        // "spinCount": number of spins played
    dbo::DboFloat WinBalance;     // "winBalance": sum of all positive wins
    dbo::DboInt WinCount;         // "winCount": number of spins with a positive win
    dbo::DboString OpToken;       // "optoken"
    dbo::DboString Token;         // "token": login token every request must present
    dbo::DboString Pic;           // "pic"
    dbo::DboInt FgCount;          // "FgCount": free games left
    dbo::DboInt Select;           // "Select": free-game choice; -1 once the free games end
    dbo::DboString Data;          // "Data": the stored spin record, JSON
    dbo::DboInt Status;           // "Status": 0 initial, 1 choice pending, 2 choice taken
    dbo::DboString OrderID;       // "OrderID"
    dbo::DboInt SpinType;         // "SpinType": 0 paid, 1 won free game, 2 bought, 3 bought free
    dbo::DboInt Idx;              // "Idx"
    dbo::DboString DCFree;        // "DCFree"

    std::mutex mu;  // the record lock; take it only through LockSlot

    // State a layer above the game keeps for this player (the development controls' queue and
    // history), so that it goes with the record: on expiry, at the player limit and on a reset.
    // AttachedBy names whose it is. Both under mu.
    const void* AttachedBy = nullptr;
    std::shared_ptr<void> Attached;
    // With a store, that state travels in the record's "attached" field, so it follows the
    // player to every server: AttachedStored is the field as last loaded or saved, and
    // EncodeAttached (set by the layer that attaches) turns the attached state into the text each
    // save stores; without it a save keeps AttachedStored. Both under mu.
    std::string AttachedStored;
    std::string (*EncodeAttached)(Slot& rec) = nullptr;

    // With a store: every stored field's text as last loaded or saved (each after its length),
    // so that a save sends only the fields that changed and a save that changes nothing costs
    // no round trip. Empty: send every field. Under mu.
    std::string StoredImage;

    // Unix seconds of the latest registry fetch. The registry writes it, and the expiry sweep
    // reads it, while the record's bucket is locked; no record lock is needed.
    std::atomic<int64_t> fetched{0};

    // Set once the registry no longer holds this record under its key (a reset replaced it, a
    // failed save or the expiry sweep dropped it). A request that waited for the lock of a
    // retired record must not book on it: see LockCurrent.
    std::atomic<bool> retired{false};

    // The millisecond of this player's latest order id, under mu: the next one moves past it, so
    // a player's order ids never repeat within a server. A reset's fresh record takes it over.
    int64_t LastOrderMillis = 0;

    // The replies to this player's latest requests that named a retry key, made on the first
    // such request (under mu; never reset while the record lives), so players who never send a
    // key pay one pointer. Goes with the record.
    std::unique_ptr<KeptReplies> Kept;
};

// A record together with its held lock: the one way operations lock a player. Destroying it (or
// assigning another SlotLock to it) unlocks the record, then releases the pointer.
struct SlotLock {
    std::shared_ptr<Slot> Rec;  // declared first so it outlives the lock on destruction
    std::unique_lock<std::mutex> Held;
    // With Rec null: the player store could not give the record (unreachable, or a stored record
    // that does not decode), so the request is refused and books nothing.
    bool StoreFault = false;

    SlotLock() = default;
    SlotLock(SlotLock&&) noexcept = default;
    SlotLock(const SlotLock&) = delete;
    SlotLock& operator=(const SlotLock&) = delete;
    // Unlocks the record held so far before letting go of it, then takes over other's.
    SlotLock& operator=(SlotLock&& other) noexcept;
    ~SlotLock() = default;
};

// Locks rec.mu (blocking while another request of the player holds it) and returns it held.
// rec must not be null. Never lock one record twice on a thread: the lock is not recursive.
SlotLock LockSlot(std::shared_ptr<Slot> rec);

// SaveUserData's failure when a new record would pass the player limit of a store.
inline constexpr std::string_view SaveRefusedFull = "player limit reached";

// The heartbeat hook: expects held to hold its record's lock; returns 0.
int64_t Heart(const SlotLock& held);

// Balance plus RealBalance, not rounded. Expects the record locked.
double GetBalance(const Slot& rec);

// The game type the record was created for.
const std::string& GetGameType(const Slot& rec);

}  // namespace game::logic
