#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <libcuckoo/cuckoohash_map.hh>

#include "lib/game/logic/slot.h"

namespace game::logic {

// The three maps are never destroyed: the detached expiry task may still be walking them while
// the process exits.

// The live records by key (game type followed by user id).
extern libcuckoo::cuckoohash_map<std::string, std::shared_ptr<Slot>>& slotMap;

// Unix seconds of each key's latest fetch.
extern libcuckoo::cuckoohash_map<std::string, int64_t>& slotMapExp;

// The latest fetch time of each key the latest sweep dropped, kept until 60 s after that sweep.
extern libcuckoo::cuckoohash_map<std::string, int64_t>& slotMapExpTemp;

// Set by the first GetSlot, which then starts the expiry task; expiryStarts counts the starts.
extern std::atomic<bool> isExpiring;
extern std::atomic<int> expiryStarts;

// The clock the registry stamps fetch times and runs sweeps with: Unix seconds. Tests replace it.
extern std::atomic<int64_t (*)()> unixClock;

int64_t nowUnix();

// Test hook: while positive, SaveUserData fails with a non-empty text and counts it down.
extern std::atomic<int> failSaves;

// One sweep at nowUnix: drops every key fetched more than IdleLimitSeconds earlier from slotMap
// and slotMapExp, records its fetch time in slotMapExpTemp, and returns the dropped keys.
std::vector<std::string> expireSweep(int64_t nowUnix);

// Forgets the dropped keys of a sweep in slotMapExpTemp.
void expireCleanup(const std::vector<std::string>& keys);

// The record key: game type immediately followed by user id.
std::string slotKey(std::string_view gameType, std::string_view uid);

}  // namespace game::logic
