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

// The expiry task's thread and its stop. Never destroyed: a process that ends without
// StopExpiry leaves the task running, as a detached thread would.
struct ExpiryTask {
    std::thread Thread;
    std::mutex Mu;
    std::condition_variable Wake;
    bool Stop = false;  // under Mu
};

ExpiryTask& expiryTask() {
    static ExpiryTask& task = *new ExpiryTask();
    return task;
}

// Waits until `until` or the stop; true when stopped.
bool stoppedBy(std::chrono::steady_clock::time_point until) {
    ExpiryTask& task = expiryTask();
    std::unique_lock lock(task.Mu);
    return task.Wake.wait_until(lock, until, [&task] { return task.Stop; });
}

void expireUser() {
    for (;;) {
        // Sweeps start every 300 s however long one takes (a million records take seconds, in
        // slices), so a record still goes between 300 and 600 s after its last fetch.
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::string> dropped = expireSweep(nowUnix());
        if (stoppedBy(std::chrono::steady_clock::now() + cleanupDelay)) {
            return;
        }
        expireCleanup(dropped);
        if (stoppedBy(start + cleanupDelay + nextSweepDelay)) {
            return;
        }
    }
}

void ensureExpiring() {
    if (isExpiring.load(std::memory_order_acquire) || isExpiring.exchange(true)) {
        return;
    }
    try {
        std::lock_guard lock(expiryTask().Mu);
        if (expiryTask().Stop) {
            return;  // the process is ending
        }
        expiryTask().Thread = std::thread(expireUser);
        expiryStarts.fetch_add(1);
    } catch (...) {
        isExpiring.store(false);  // let the next fetch try again
        throw;
    }
}

}  // namespace

ShardedMap<std::shared_ptr<Slot>>& slotMap = *new ShardedMap<std::shared_ptr<Slot>>(initialSlots);
libcuckoo::cuckoohash_map<std::string, int64_t>& slotMapExpTemp =
    *new libcuckoo::cuckoohash_map<std::string, int64_t>(initialSlots);
std::atomic<bool> isExpiring{false};
std::atomic<int> expiryStarts{0};
std::atomic<int64_t (*)()> unixClock{&systemUnix};
std::atomic<int> failSaves{0};
std::atomic<int64_t> liveRecords{0};
std::atomic<int64_t> slotLimit{0};

int64_t nowUnix() {
    return unixClock.load()();
}

std::string slotKey(std::string_view gameType, std::string_view uid) {
    std::string key;
    key.reserve(gameType.size() + uid.size());
    key.append(gameType);
    key.append(uid);
    return key;
}

namespace {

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

// GetSlot, with `limited` GetSlotWithinLimit, and with `fresh` for a key that is most likely new:
// a creation first reserves its place in the count, so concurrent creators never pass the limit,
// and gives it back when another request registered the key first. A fresh key skips the look-up
// before building (the limit's check still looks); registering takes a record already there.
std::shared_ptr<Slot> fetch(std::string_view gameType,
                            std::string_view uid,
                            bool limited,
                            bool fresh = false) {
    std::string key = slotKey(gameType, uid);
    // With a store, the map only caches records (and their locks) for this server's requests:
    // the limit counts the store's records, at the save of a new one.
    const int64_t limit =
        limited && currentStore() == nullptr ? slotLimit.load(std::memory_order_relaxed) : 0;
    bool reserved = false;
    if (limit > 0 && !slotMap.contains(key)) {
        if (liveRecords.fetch_add(1) >= limit) {
            liveRecords.fetch_sub(1);
            return nullptr;
        }
        reserved = true;
    }
    ensureExpiring();
    const int64_t now = nowUnix();
    std::shared_ptr<Slot> rec;
    auto stamp = [&rec, now](const std::shared_ptr<Slot>& existing) {
        existing->fetched.store(now, std::memory_order_relaxed);
        rec = existing;
    };
    if (!fresh && slotMap.find_fn(key, stamp)) {
        if (reserved) {
            liveRecords.fetch_sub(1);
        }
        return rec;
    }
    // Build outside the map's locks; no other task can reach the record before it is registered.
    std::shared_ptr<Slot> built = buildRecord(gameType, uid, now);
    // Insert if absent: of two concurrent builders one registers its record, the other stamps and
    // takes that one and discards its own.
    bool inserted = slotMap.uprase_fn(
        key,
        [&stamp](std::shared_ptr<Slot>& existing) {
            stamp(existing);
            return false;
        },
        built);
    if (inserted != reserved) {
        liveRecords.fetch_add(inserted ? 1 : -1);
    }
    return inserted ? built : rec;
}

}  // namespace

std::shared_ptr<Slot> GetSlot(std::string_view gameType, std::string_view uid) {
    return fetch(gameType, uid, false);
}

std::shared_ptr<Slot> GetNewSlot(std::string_view gameType, std::string_view uid) {
    return GetSlot(gameType, uid);
}

void SetSlotLimit(int64_t limit) {
    slotLimit.store(limit);
}

std::shared_ptr<Slot> GetSlotWithinLimit(std::string_view gameType, std::string_view uid) {
    return fetch(gameType, uid, true);
}

std::shared_ptr<Slot> NewSlotWithinLimit(std::string_view gameType, std::string_view uid) {
    return fetch(gameType, uid, true, true);
}

void ReserveSlots(size_t n) {
    slotMap.Reserve(n);
}

bool HasSlot(std::string_view gameType, std::string_view uid) {
    if (slotMap.contains(slotKey(gameType, uid))) {
        return true;
    }
    store::RedisStore* s = currentStore();
    return s != nullptr && s->Exists(gameType, uid) == store::Outcome::Ok;
}

size_t SlotCount() {
    return static_cast<size_t>(std::max<int64_t>(0, liveRecords.load()));
}

void ResetSlot(std::string_view gameType, std::string_view uid) {
    std::shared_ptr<Slot> dropped;
    slotMap.erase_fn(slotKey(gameType, uid), [&dropped](std::shared_ptr<Slot>& rec) {
        rec->retired.store(true, std::memory_order_release);
        dropped = std::move(rec);
        return true;
    });
    if (dropped) {
        liveRecords.fetch_sub(1);
    }
}

SlotLock LockCurrent(std::string_view gameType,
                     std::string_view uid,
                     std::shared_ptr<Slot> rec,
                     bool limited) {
    for (;;) {
        SlotLock held = LockSlot(std::move(rec));
        if (!held.Rec->retired.load(std::memory_order_acquire)) {
            // With a store, the fields are whatever the latest save of any server left there.
            if (store::RedisStore* s = currentStore();
                s != nullptr && !loadFromStore(*s, *held.Rec)) {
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

SlotLock ReplaceSlot(std::string_view gameType, std::string_view uid, const SlotLock& held) {
    std::shared_ptr<Slot> fresh = buildRecord(gameType, uid, nowUnix());
    SlotLock locked = LockSlot(fresh);
    fresh->LastOrderMillis = held.Rec->LastOrderMillis;
    // With a store, the fresh record's save overwrites the stored one it replaces.
    fresh->dbo.version = held.Rec->dbo.version;
    const bool inserted = slotMap.uprase_fn(
        slotKey(gameType, uid),
        [&fresh](std::shared_ptr<Slot>& existing) {
            existing->retired.store(true, std::memory_order_release);
            existing = fresh;
            return false;
        },
        fresh);
    if (inserted) {
        // The held record had been dropped by the sweep meanwhile: the fresh one is a new entry.
        liveRecords.fetch_add(1);
    }
    held.Rec->retired.store(true, std::memory_order_release);
    return locked;
}

std::vector<std::string> expireSweep(int64_t nowUnix) {
    auto idle = [nowUnix](int64_t fetched) { return nowUnix - fetched > IdleLimitSeconds; };
    std::vector<std::string> dropped;
    std::vector<std::string> candidates;
    for (size_t shard = 0; shard < ShardedMap<std::shared_ptr<Slot>>::ShardCount; ++shard) {
        // Collect one shard's candidates under its table lock, then drop each one on its own:
        // a fetch waits at most for the walk of one shard.
        candidates.clear();
        {
            auto table = slotMap.Shard(shard).lock_table();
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
            slotMap.erase_fn(key, [&](std::shared_ptr<Slot>& rec) {
                fetched = rec->fetched.load(std::memory_order_relaxed);
                if (!idle(fetched)) {
                    return false;
                }
                victim = std::move(rec);
                return true;
            });
            if (victim) {
                victim->retired.store(true, std::memory_order_release);
                liveRecords.fetch_sub(1);
                slotMapExpTemp.insert_or_assign(key, fetched);
                dropped.push_back(std::move(key));
            }
        }
    }
    return dropped;
}

void expireCleanup(const std::vector<std::string>& keys) {
    for (const std::string& key : keys) {
        slotMapExpTemp.erase(key);
    }
}

void StopExpiry() {
    ExpiryTask& task = expiryTask();
    std::thread thread;
    {
        std::lock_guard lock(task.Mu);
        task.Stop = true;
        thread = std::move(task.Thread);
    }
    task.Wake.notify_all();
    if (thread.joinable()) {
        thread.join();
    }
}

}  // namespace game::logic
