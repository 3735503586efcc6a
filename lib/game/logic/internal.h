#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <libcuckoo/cuckoohash_map.hh>

#include "lib/game/logic/sharded_map.h"
#include "lib/game/logic/slot.h"
#include "lib/game/logic/slot_registry.h"
#include "lib/game/store/store.h"

namespace game::logic {

// What a Registry holds. Its expiry task reads the maps, so the registry joins the task before
// they go.
struct Registry::State {
    explicit State(RegistryOptions opts);

    // The live records by key (game type followed by user id). Each record carries the Unix time
    // of its latest fetch (Slot::fetched), stamped while the record's bucket is locked, so a
    // request touches one map.
    ShardedMap<std::shared_ptr<Slot>> slotMap;

    // Records registered in slotMap (kept beside it: the map's own count walks all its locks), and
    // the limit GetSlotWithinLimit holds them to (0: none).
    std::atomic<int64_t> liveRecords{0};
    std::atomic<int64_t> slotLimit{0};

    // The latest fetch time of each key the latest sweep dropped, kept until 60 s after that sweep.
    libcuckoo::cuckoohash_map<std::string, int64_t> slotMapExpTemp;

    // Set by the first GetSlot, which then starts the expiry task; expiryStarts counts the starts.
    std::atomic<bool> isExpiring{false};
    std::atomic<int> expiryStarts{0};

    // The expiry task's thread and its stop.
    std::thread expiry;
    std::mutex expiryMu;
    std::condition_variable expiryWake;
    bool expiryStop = false;  // under expiryMu

    // The user ids handed out by log-ins without a store: the next is this plus one.
    std::atomic<int64_t> lastUid{100000};

    // Test hook: while positive, SaveUserData in memory fails with a non-empty text and counts it
    // down.
    std::atomic<int> failSaves{0};

    store::RedisStore* const store;  // null: in memory
    int64_t (*const clock)();        // Unix seconds

    int64_t nowUnix() const {
        return clock();
    }
};

// One sweep at nowUnix: drops every record fetched more than IdleLimitSeconds earlier from
// slotMap, records its fetch time in slotMapExpTemp, and returns the dropped keys. Walks one shard
// at a time, so a fetch waits at most for one shard's walk.
std::vector<std::string> expireSweep(Registry::State& s, int64_t nowUnix);

// Forgets the dropped keys of a sweep in slotMapExpTemp.
void expireCleanup(Registry::State& s, const std::vector<std::string>& keys);

// The record key: game type immediately followed by user id.
std::string slotKey(std::string_view gameType, std::string_view uid);

// LoadData's field creation alone: no lock, no look at the registry. For a record no other task
// can reach yet.
void initFields(Slot& rec);

// Calls visit on every field of the record, in initFields' creation order.
template <class V>
void eachField(Slot& rec, V&& visit) {
    visit(rec.Ops);
    visit(rec.Opid);
    visit(rec.RealBalance);
    visit(rec.SpinBalance);
    visit(rec.SpinCount);
    visit(rec.WinBalance);
    visit(rec.WinCount);
    visit(rec.OpToken);
    visit(rec.Token);
    visit(rec.Balance);
    visit(rec.IsAddBalance);
    visit(rec.Bet);
    visit(rec.FreeSpCount);
    visit(rec.Pic);
    visit(rec.FgCount);
    visit(rec.Select);
    visit(rec.Data);
    visit(rec.Status);
    visit(rec.OrderID);
    visit(rec.SpinType);
    visit(rec.Idx);
    visit(rec.DCFree);
}

// The stored field that carries the state a layer above attached to the record.
inline constexpr std::string_view AttachedField = "attached";

// The record's fields as stored (the attached state last), and back: false, with the reason, for a
// stored record that does not decode (a field missing or not a number where one is expected, no
// version).
store::Fields encodeFields(Slot& rec);
utils::Status decodeFields(Slot& rec, const store::Fields& stored);

// Whether a save of rec (at its version) that sent `sent` and got no reply was stored all the
// same: the store holds the next version with exactly those values.
bool savedAfterAll(store::RedisStore& s, const Slot& rec, const store::Fields& sent);

// SaveUserData with a store: only the fields that changed since the load or the last save, and
// no round trip at all when none did. liveLimit: the player limit the store keeps (0: none).
std::string saveToStore(store::RedisStore& s, Slot& rec, int64_t liveLimit);

// Loads the locked record's fields from the store: the stored values, or the initial ones when
// the store holds none (version 0). False when the store failed or the record does not decode
// (logged with its key); the record is then not to be used. trackLive: the store keeps the set
// of live records for a player limit.
bool loadFromStore(store::RedisStore& s, Slot& rec, bool trackLive);

}  // namespace game::logic
