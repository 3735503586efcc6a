#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "lib/game/logic/slot.h"
#include "lib/game/store/store.h"

namespace game::logic {

// Attempts of the save-retry rule before an operation gives up and replies with what it has.
inline constexpr int MaxSaveAttempts = 10;

// A record is dropped by the first expiry sweep that finds it not fetched for more than this.
inline constexpr int64_t IdleLimitSeconds = 300;

// Where a registry keeps its records, and the clock it stamps them with.
struct RegistryOptions {
    // The shared player store, or null: the records live in this process's memory only. The
    // store must outlive the registry. With a store the registry's map caches records for their
    // locks, LockCurrent loads the record's fields from the store, SaveUserData writes them back
    // with a compare-and-set on their version, and the player limit counts the store's records
    // when a log-in saves a new one. ResetSlot drops only the cached record.
    store::RedisStore* Store = nullptr;
    // Unix seconds for fetch stamps and sweeps; null: the system clock. Tests pass a fixed one.
    int64_t (*Clock)() = nullptr;
};

// Whether a save on this thread lost the race to another server's save of the same player since
// the last call (which clears it). Such a save stored nothing: with a store, the save-retry rule
// below gives up at once, and the operation is run again from its fetch, on the record that won.
bool TakeSaveConflict();

// The player records of one server: one record for each pair of game type and user id, created on
// the first fetch and dropped by the expiry task when idle for more than IdleLimitSeconds.
// Start-up builds one and hands it to every operation; tests build as many as they need. Every
// member is safe on any task unless it says otherwise. Destroying it stops its expiry task; no
// request may still use it.
class Registry {
public:
    explicit Registry(RegistryOptions opts = {});
    ~Registry();
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // Whether the records live in a shared store.
    bool UsingStore() const;

    // The user id of the next guest log-in: 100001, 100002, ... from this registry's own count;
    // with a store from the store's shared counter, across every server and restart (0 when it
    // fails).
    int64_t NextUid();

    // The record of gameType + uid (the two texts joined without separator, so "KZ41" + "00001"
    // and "KZ4" + "100001" name one record). Stamps the key's fetch time, starts the expiry task
    // on the registry's first call, and creates and registers the record with its initial values
    // when there is none. Concurrent first fetches of a key all get the one record that was
    // registered. Takes no record lock except that of a record it creates.
    std::shared_ptr<Slot> GetSlot(std::string_view gameType, std::string_view uid);

    // The same as GetSlot.
    std::shared_ptr<Slot> GetNewSlot(std::string_view gameType, std::string_view uid);

    // Holds the live records to `limit` for GetSlotWithinLimit (0: no limit). Records already live
    // stay; GetSlot itself is never limited. Set at start-up, before any fetch.
    void SetSlotLimit(int64_t limit);

    // The same as GetSlot when a record is registered under the key or the limit leaves room for
    // one; otherwise null, and nothing is stamped or created. Concurrent creations never take the
    // count past the limit.
    std::shared_ptr<Slot> GetSlotWithinLimit(std::string_view gameType, std::string_view uid);

    // GetSlotWithinLimit for a uid just made up, which almost never names a record yet: it builds
    // the record before looking, and returns the registered one when there is one after all.
    std::shared_ptr<Slot> NewSlotWithinLimit(std::string_view gameType, std::string_view uid);

    // Sizes the registry for n records up front, so that many players join without one growth
    // step of its map. For a start-up that expects many players; safe before any fetch.
    void ReserveSlots(size_t n);

    // Ends the expiry task and waits for it (a sweep under way finishes first); no task starts
    // afterwards. Records stay registered.
    void StopExpiry();

    // Whether a record is registered under gameType + uid (does not stamp or create); with a
    // store, whether the store holds one.
    bool HasSlot(std::string_view gameType, std::string_view uid);

    // How many records are registered: a snapshot that concurrent fetches and sweeps may change
    // as it is read. Takes no record lock.
    size_t SlotCount() const;

    // Unregisters the record under gameType + uid and marks it retired; its fetch time stays until
    // the next sweep. The next GetSlot creates a fresh record; holders of the old one keep it.
    // Callers hold the record's lock, so no request books on it afterwards (see LockCurrent).
    void ResetSlot(std::string_view gameType, std::string_view uid);

    // Builds a record for gameType and uid and runs LoadData on it; does not register it.
    std::shared_ptr<Slot> New(std::string_view gameType, std::string_view uid);

    // Creates the fields in their fixed order with their initial values, the starting credit
    // included. Locks rec.mu while it runs. Returns false, creating nothing, when this registry
    // already holds a record under rec's key (that record is the one requests use).
    bool LoadData(Slot& rec);

    // Locks rec, fetched for gameType + uid moments ago, and returns it held once it is sure to be
    // the registered record: a record that was replaced or dropped while the caller waited for its
    // lock is let go and the key fetched again (GetSlotWithinLimit's fetch when `limited`, which
    // may find no room: Rec is then null). With a store, the held record's fields are loaded from
    // it; when that fails Rec is null and StoreFault set. Every change of the record registered
    // under a key is made by a holder of the old record's lock, so the record returned stays
    // registered while it is held.
    SlotLock LockCurrent(std::string_view gameType,
                         std::string_view uid,
                         std::shared_ptr<Slot> rec,
                         bool limited = true);

    // Puts a fresh record with its initial values under gameType + uid in place of the one `held`
    // holds, in one step of the map, and returns the fresh one locked; the old one is retired and
    // stays locked by `held`. The count of live records does not change, so a creation at the
    // same moment cannot pass the player limit. held must hold the registered record.
    SlotLock ReplaceSlot(std::string_view gameType, std::string_view uid, const SlotLock& held);

    // The save hook: expects held to hold its record's lock (it does not lock again) and returns
    // empty text, meaning saved, or the failure. In memory a save always succeeds. With a player
    // store it is one compare-and-set of the changed fields on the version the record was read
    // at: it fails when another server saved the player meanwhile ("store conflict"), when the
    // store does not answer ("store fault"), or when a new record would pass the player limit.
    std::string SaveUserData(const SlotLock& held);

    // Stores a record a log-in has just made and filled, as SaveUserData does; in memory it is
    // registered already and this returns empty text at once.
    std::string SaveNewRecord(const SlotLock& held);

    // The save-retry rule for operations that change a record. Use it like this:
    //
    //     logic::SlotLock held = logic::LockSlot(players.GetNewSlot(gt, uid));
    //     ... token check and reads on *held.Rec, the spin engine ...
    //     players.SaveWithRetry(gt, uid, held, [&](logic::Slot& rec) { ... writes ... });
    //
    // held must hold the lock from the operation's first read; it stays held until the operation
    // drops `held`, so the whole read-check-write of one player runs without another request of
    // that player in between. Each attempt fetches the record with GetSlot; when that is a
    // different record from the held one (the key was reset or expired meanwhile) the held one is
    // unlocked and the fetched one locked in its place. Then attempt(rec) writes on the held
    // record and SaveUserData is called: empty text ends the loop with true. Otherwise the key is
    // reset with ResetSlot and the next attempt runs on a fresh record, at most MaxSaveAttempts in
    // all; after the last failure it returns false and the last attempt's writes stay. With
    // `firstHeld`, the first attempt writes on held without fetching again: for an operation that
    // locked it itself moments ago with LockCurrent, since nothing replaces a record while its lock
    // is held. attempt must not lock or fetch the record.
    template <class F>
    bool SaveWithRetry(std::string_view gameType,
                       std::string_view uid,
                       SlotLock& held,
                       F&& attempt,
                       bool firstHeld = false) {
        for (int i = 0; i < MaxSaveAttempts; ++i) {
            if (i > 0 || !firstHeld) {
                std::shared_ptr<Slot> rec = GetSlot(gameType, uid);
                if (rec != held.Rec) {
                    held = SlotLock();  // unlock the stale record before waiting for the current
                    held = LockCurrent(gameType, uid, std::move(rec), false);
                    if (!held.Rec) {
                        return false;  // the store failed
                    }
                }
            }
            attempt(*held.Rec);
            if (SaveUserData(held).empty()) {
                return true;
            }
            if (UsingStore()) {
                // The attempt was worked out on a record another server has moved on from:
                // writing it again on the newer one could book a spin of a state that no longer
                // holds.
                return false;
            }
            ResetSlot(gameType, uid);
        }
        return false;
    }

    // The registry's inside, for this package's code and tests.
    struct State;

    State& Inner() {
        return *state_;
    }

private:
    std::shared_ptr<Slot> fetch(std::string_view gameType,
                                std::string_view uid,
                                bool limited,
                                bool fresh = false);
    void ensureExpiring();

    std::unique_ptr<State> state_;
};

}  // namespace game::logic
