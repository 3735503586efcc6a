#include "lib/game/logic/slot_registry.h"

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>
#include <utility>

#include "lib/game/logic/internal.h"

namespace game::logic {

namespace {

// Sized for a few thousand players: the library's default preallocates 262144 slots (about 15 MB)
// per map; these grow on demand instead.
constexpr size_t initialSlots = 4096;

constexpr auto cleanupDelay = std::chrono::seconds(60);
constexpr auto nextSweepDelay = std::chrono::seconds(240);

int64_t systemUnix() {
    return static_cast<int64_t>(std::time(nullptr));
}

// Waits until `until` or the stop; true when stopped.
bool stoppedBy(Registry::State& s, std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(s.expiryMu);
    return s.expiryWake.wait_until(lock, until, [&s] { return s.expiryStop; });
}

void expireUser(Registry::State& s) {
    for (;;) {
        // Sweeps start every 300 s however long one takes (a million records take seconds, in
        // slices), so a record still goes between 300 and 600 s after its last fetch.
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::string> dropped = expireSweep(s, s.nowUnix());
        if (stoppedBy(s, std::chrono::steady_clock::now() + cleanupDelay)) {
            return;
        }
        expireCleanup(s, dropped);
        if (stoppedBy(s, start + cleanupDelay + nextSweepDelay)) {
            return;
        }
    }
}

// A record for gameType + uid with its initial values, stamped as fetched at `now`; not
// registered, so no other task can reach it yet.
std::shared_ptr<Slot> buildRecord(std::string_view gameType, std::string_view uid, int64_t now) {
    auto rec = std::make_shared<Slot>();
    rec->dbo.GameType = std::string(gameType);
    rec->dbo.Uid = std::string(uid);
    rec->fetched.store(now, std::memory_order_relaxed);
    initFields(*rec);
    return rec;
}

}  // namespace

Registry::State::State(RegistryOptions opts)
    : slotMap(initialSlots),
      slotMapExpTemp(initialSlots),
      store(opts.Store),
      clock(opts.Clock != nullptr ? opts.Clock : &systemUnix) {}

Registry::Registry(RegistryOptions opts) : state_(std::make_unique<State>(opts)) {}

Registry::~Registry() {
    StopExpiry();
}

void Registry::ensureExpiring() {
    State& s = *state_;
    if (s.isExpiring.load(std::memory_order_acquire) || s.isExpiring.exchange(true)) {
        return;
    }
    try {
        std::lock_guard lock(s.expiryMu);
        if (s.expiryStop) {
            return;  // the registry is ending
        }
        s.expiry = std::thread(expireUser, std::ref(s));
        s.expiryStarts.fetch_add(1);
    } catch (...) {
        s.isExpiring.store(false);  // let the next fetch try again
        throw;
    }
}

bool Registry::UsingStore() const {
    return state_->store != nullptr;
}

std::string slotKey(std::string_view gameType, std::string_view uid) {
    std::string key;
    key.reserve(gameType.size() + uid.size());
    key.append(gameType);
    key.append(uid);
    return key;
}

// GetSlot, with `limited` GetSlotWithinLimit, and with `fresh` for a key that is most likely new:
// a creation first reserves its place in the count, so concurrent creators never pass the limit,
// and gives it back when another request registered the key first. A fresh key skips the look-up
// before building (the limit's check still looks); registering takes a record already there.
std::shared_ptr<Slot> Registry::fetch(std::string_view gameType,
                                      std::string_view uid,
                                      bool limited,
                                      bool fresh) {
    State& s = *state_;
    std::string key = slotKey(gameType, uid);
    // With a store, the map only caches records (and their locks) for this server's requests:
    // the limit counts the store's records, at the save of a new one.
    const int64_t limit =
        limited && s.store == nullptr ? s.slotLimit.load(std::memory_order_relaxed) : 0;
    bool reserved = false;
    if (limit > 0 && !s.slotMap.contains(key)) {
        if (s.liveRecords.fetch_add(1) >= limit) {
            s.liveRecords.fetch_sub(1);
            return nullptr;
        }
        reserved = true;
    }
    ensureExpiring();
    const int64_t now = s.nowUnix();
    std::shared_ptr<Slot> rec;
    auto stamp = [&rec, now](const std::shared_ptr<Slot>& existing) {
        existing->fetched.store(now, std::memory_order_relaxed);
        rec = existing;
    };
    if (!fresh && s.slotMap.find_fn(key, stamp)) {
        if (reserved) {
            s.liveRecords.fetch_sub(1);
        }
        return rec;
    }
    // Build outside the map's locks; no other task can reach the record before it is registered.
    std::shared_ptr<Slot> built = buildRecord(gameType, uid, now);
    // Insert if absent: of two concurrent builders one registers its record, the other stamps and
    // takes that one and discards its own.
    bool inserted = s.slotMap.uprase_fn(
        key,
        [&stamp](std::shared_ptr<Slot>& existing) {
            stamp(existing);
            return false;
        },
        built);
    if (inserted != reserved) {
        s.liveRecords.fetch_add(inserted ? 1 : -1);
    }
    return inserted ? built : rec;
}

std::shared_ptr<Slot> Registry::GetSlot(std::string_view gameType, std::string_view uid) {
    return fetch(gameType, uid, false);
}

std::shared_ptr<Slot> Registry::GetNewSlot(std::string_view gameType, std::string_view uid) {
    return GetSlot(gameType, uid);
}

void Registry::SetSlotLimit(int64_t limit) {
    state_->slotLimit.store(limit);
}

std::shared_ptr<Slot> Registry::GetSlotWithinLimit(std::string_view gameType,
                                                   std::string_view uid) {
    return fetch(gameType, uid, true);
}

std::shared_ptr<Slot> Registry::NewSlotWithinLimit(std::string_view gameType,
                                                   std::string_view uid) {
    return fetch(gameType, uid, true, true);
}

void Registry::ReserveSlots(size_t n) {
    state_->slotMap.Reserve(n);
}

bool Registry::HasSlot(std::string_view gameType, std::string_view uid) {
    State& s = *state_;
    if (s.slotMap.contains(slotKey(gameType, uid))) {
        return true;
    }
    return s.store != nullptr && s.store->Exists(gameType, uid) == store::Outcome::Ok;
}

size_t Registry::SlotCount() const {
    return static_cast<size_t>(std::max<int64_t>(0, state_->liveRecords.load()));
}

void Registry::ResetSlot(std::string_view gameType, std::string_view uid) {
    State& s = *state_;
    std::shared_ptr<Slot> dropped;
    s.slotMap.erase_fn(slotKey(gameType, uid), [&dropped](std::shared_ptr<Slot>& rec) {
        rec->retired.store(true, std::memory_order_release);
        dropped = std::move(rec);
        return true;
    });
    if (dropped) {
        s.liveRecords.fetch_sub(1);
    }
}

SlotLock Registry::LockCurrent(std::string_view gameType,
                               std::string_view uid,
                               std::shared_ptr<Slot> rec,
                               bool limited) {
    for (;;) {
        SlotLock held = LockSlot(std::move(rec));
        if (!held.Rec->retired.load(std::memory_order_acquire)) {
            // With a store, the fields are whatever the latest save of any server left there.
            if (State& s = *state_;
                s.store != nullptr &&
                !loadFromStore(*s.store, *held.Rec,
                               s.slotLimit.load(std::memory_order_relaxed) > 0)) {
                SlotLock fault;
                fault.StoreFault = true;
                return fault;
            }
            return held;
        }
        held = SlotLock();
        rec = fetch(gameType, uid, limited);
        if (!rec) {
            return SlotLock();
        }
    }
}

SlotLock Registry::ReplaceSlot(std::string_view gameType,
                               std::string_view uid,
                               const SlotLock& held) {
    State& s = *state_;
    std::shared_ptr<Slot> fresh = buildRecord(gameType, uid, s.nowUnix());
    SlotLock locked = LockSlot(fresh);
    fresh->LastOrderMillis = held.Rec->LastOrderMillis;
    // With a store, the fresh record's save overwrites the stored one it replaces.
    fresh->dbo.version = held.Rec->dbo.version;
    const bool inserted = s.slotMap.uprase_fn(
        slotKey(gameType, uid),
        [&fresh](std::shared_ptr<Slot>& existing) {
            existing->retired.store(true, std::memory_order_release);
            existing = fresh;
            return false;
        },
        fresh);
    if (inserted) {
        // The held record had been dropped by the sweep meanwhile: the fresh one is a new entry.
        s.liveRecords.fetch_add(1);
    }
    held.Rec->retired.store(true, std::memory_order_release);
    return locked;
}

std::vector<std::string> expireSweep(Registry::State& s, int64_t nowUnix) {
    auto idle = [nowUnix](int64_t fetched) { return nowUnix - fetched > IdleLimitSeconds; };
    std::vector<std::string> dropped;
    std::vector<std::string> candidates;
    for (size_t shard = 0; shard < ShardedMap<std::shared_ptr<Slot>>::ShardCount; ++shard) {
        // Collect one shard's candidates under its table lock, then drop each one on its own:
        // a fetch waits at most for the walk of one shard.
        candidates.clear();
        {
            auto table = s.slotMap.Shard(shard).lock_table();
            for (const auto& [key, rec] : table) {
                if (idle(rec->fetched.load(std::memory_order_relaxed))) {
                    candidates.push_back(key);
                }
            }
        }
        for (std::string& key : candidates) {
            // The stamp is read again while the record's bucket is locked: a fetch that stamped
            // the record after the walk keeps it, and a fetch that comes now waits for the bucket
            // and then creates a fresh record. The record is released after the bucket, so its
            // destruction holds up no fetch.
            int64_t fetched = 0;
            std::shared_ptr<Slot> victim;
            s.slotMap.erase_fn(key, [&](std::shared_ptr<Slot>& rec) {
                fetched = rec->fetched.load(std::memory_order_relaxed);
                if (!idle(fetched)) {
                    return false;
                }
                victim = std::move(rec);
                return true;
            });
            if (victim) {
                victim->retired.store(true, std::memory_order_release);
                s.liveRecords.fetch_sub(1);
                s.slotMapExpTemp.insert_or_assign(key, fetched);
                dropped.push_back(std::move(key));
            }
        }
    }
    return dropped;
}

void expireCleanup(Registry::State& s, const std::vector<std::string>& keys) {
    for (const std::string& key : keys) {
        s.slotMapExpTemp.erase(key);
    }
}

void Registry::StopExpiry() {
    State& s = *state_;
    std::thread thread;
    {
        std::lock_guard lock(s.expiryMu);
        s.expiryStop = true;
        thread = std::move(s.expiry);
    }
    s.expiryWake.notify_all();
    if (thread.joinable()) {
        thread.join();
    }
}

}  // namespace game::logic
