#include "lib/game/logic/slot_registry.h"

#include <chrono>
#include <ctime>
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

[[noreturn]] void expireUser() {
    for (;;) {
        std::vector<std::string> dropped = expireSweep(nowUnix());
        std::this_thread::sleep_for(cleanupDelay);
        expireCleanup(dropped);
        std::this_thread::sleep_for(nextSweepDelay);
    }
}

void ensureExpiring() {
    if (isExpiring.load(std::memory_order_acquire) || isExpiring.exchange(true)) {
        return;
    }
    try {
        std::thread(expireUser).detach();
        expiryStarts.fetch_add(1);
    } catch (...) {
        isExpiring.store(false);  // let the next fetch try again
        throw;
    }
}

}  // namespace

libcuckoo::cuckoohash_map<std::string, std::shared_ptr<Slot>>& slotMap =
    *new libcuckoo::cuckoohash_map<std::string, std::shared_ptr<Slot>>(initialSlots);
libcuckoo::cuckoohash_map<std::string, int64_t>& slotMapExp =
    *new libcuckoo::cuckoohash_map<std::string, int64_t>(initialSlots);
libcuckoo::cuckoohash_map<std::string, int64_t>& slotMapExpTemp =
    *new libcuckoo::cuckoohash_map<std::string, int64_t>(initialSlots);
std::atomic<bool> isExpiring{false};
std::atomic<int> expiryStarts{0};
std::atomic<int64_t (*)()> unixClock{&systemUnix};
std::atomic<int> failSaves{0};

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

std::shared_ptr<Slot> GetSlot(std::string_view gameType, std::string_view uid) {
    std::string key = slotKey(gameType, uid);
    slotMapExp.insert_or_assign(key, nowUnix());
    ensureExpiring();
    for (;;) {
        std::shared_ptr<Slot> rec;
        if (slotMap.find(key, rec)) {
            return rec;
        }
        // Build outside the map's locks. LoadData creates nothing when another request registered
        // the key in between; look again for that one rather than register an empty record.
        auto built = std::make_shared<Slot>();
        built->dbo.GameType = std::string(gameType);
        built->dbo.Uid = std::string(uid);
        if (!LoadData(*built)) {
            continue;
        }
        // Insert if absent: of two concurrent builders one registers its record, the other
        // takes that one and discards its own.
        bool inserted = slotMap.uprase_fn(
            key,
            [&rec](std::shared_ptr<Slot>& existing) {
                rec = existing;
                return false;
            },
            built);
        return inserted ? built : rec;
    }
}

std::shared_ptr<Slot> GetNewSlot(std::string_view gameType, std::string_view uid) {
    return GetSlot(gameType, uid);
}

bool HasSlot(std::string_view gameType, std::string_view uid) {
    return slotMap.contains(slotKey(gameType, uid));
}

size_t SlotCount() {
    return slotMap.size();
}

void ResetSlot(std::string_view gameType, std::string_view uid) {
    slotMap.erase(slotKey(gameType, uid));
}

std::vector<std::string> expireSweep(int64_t nowUnix) {
    auto idle = [nowUnix](int64_t fetched) { return nowUnix - fetched > IdleLimitSeconds; };

    // Collect candidates under the table lock, then drop each one on its own, so fetches of
    // other keys are held up only for the walk.
    std::vector<std::pair<std::string, int64_t>> candidates;
    {
        auto table = slotMapExp.lock_table();
        for (const auto& [key, fetched] : table) {
            if (idle(fetched)) {
                candidates.emplace_back(key, fetched);
            }
        }
    }

    std::vector<std::string> dropped;
    for (auto& [key, fetched] : candidates) {
        bool expired = false;
        auto dropStamp = [&, &key = key, &fetched = fetched] {
            slotMapExp.erase_fn(key, [&](int64_t& t) {
                expired = idle(t);
                fetched = t;
                return expired;
            });
        };
        // The stamp is re-checked and removed while the record's bucket is locked: a fetch that
        // stamped the key after the walk keeps its record, and a fetch that stamps it now waits
        // for the bucket and then creates a fresh record under a fresh stamp.
        bool found = slotMap.erase_fn(key, [&](std::shared_ptr<Slot>&) {
            dropStamp();
            return expired;
        });
        if (!found) {
            dropStamp();  // the record was already reset; only the stamp is left
        }
        if (expired) {
            slotMapExpTemp.insert_or_assign(key, fetched);
            dropped.push_back(std::move(key));
        }
    }
    return dropped;
}

void expireCleanup(const std::vector<std::string>& keys) {
    for (const std::string& key : keys) {
        slotMapExpTemp.erase(key);
    }
}

}  // namespace game::logic
