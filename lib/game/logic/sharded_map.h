#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <libcuckoo/cuckoohash_map.hh>

namespace game::logic {

// A map from text key to V split over independently locked shards. Each shard is a concurrent
// hash map that grows (rehashes) on its own, so a growth step moves at most one shard's entries,
// under 1/128 of them, while look-ups and inserts in the other shards go on; a walk (the expiry
// sweep) can hold one shard's table lock while the rest keep serving. A look-up costs one hash,
// one read of a small table and one shard's bucket locks, as with one map.
//
// The shards take unequal shares of the keys on purpose, rising evenly (geometrically) from the
// first shard to the last over one doubling. Shards of equal share all reach a growth step at
// about the same count of keys, so their steps come in one burst that holds the requests up for
// the whole of it; with shares an octave apart, each doubling of the count is spread over the
// shards one after another.
template <class V>
class ShardedMap {
public:
    using Map = libcuckoo::cuckoohash_map<std::string, V>;
    static constexpr size_t ShardCount = 256;

    explicit ShardedMap(size_t initialSlots) {
        // Shard i's weight is 2^(i/ShardCount); shard i owns the slots from the rounded sum of
        // the weights before it to the rounded sum with its own, out of SlotCount.
        std::array<double, ShardCount + 1> sum{};
        for (size_t i = 0; i < ShardCount; ++i) {
            sum[i + 1] = sum[i] + std::exp2(static_cast<double>(i) / ShardCount);
        }
        size_t slot = 0;
        for (size_t i = 0; i < ShardCount; ++i) {
            const auto end =
                static_cast<size_t>(std::llround(sum[i + 1] / sum[ShardCount] * SlotCount));
            owned[i] = end - slot;
            for (; slot < end; ++slot) {
                slotShard[slot] = static_cast<uint8_t>(i);
            }
        }
        for (size_t i = 0; i < ShardCount; ++i) {
            shards[i] = std::make_unique<Map>(std::max<size_t>(share(initialSlots, i), 16));
        }
    }

    // The shard a key lives in.
    size_t ShardOf(const std::string& key) const {
        // The shard's own bucket index comes from the low bits of the same hash: mix before
        // picking a shard by the high bits, so each shard still spreads over all its buckets.
        const uint64_t h = std::hash<std::string>{}(key)*0x9e3779b97f4a7c15ULL;
        return slotShard[h >> (64 - SlotBits)];
    }

    Map& Shard(size_t i) {
        return *shards[i];
    }

    const Map& Shard(size_t i) const {
        return *shards[i];
    }

    // Sizes every shard for its share of n entries, so n inserts cause no growth step at all.
    void Reserve(size_t n) {
        // A shard's count varies about its share: room for a few standard deviations more.
        for (size_t i = 0; i < ShardCount; ++i) {
            const size_t expected = share(n, i);
            shards[i]->reserve(expected + expected / 8 + 64);
        }
    }

    bool contains(const std::string& key) const {
        return shardOf(key).contains(key);
    }

    bool find(const std::string& key, V& out) const {
        return shardOf(key).find(key, out);
    }

    template <class F>
    bool find_fn(const std::string& key, F&& fn) const {
        return shardOf(key).find_fn(key, std::forward<F>(fn));
    }

    template <class K>
    bool insert(K&& key, V value) {
        return shardOf(key).insert(std::forward<K>(key), std::move(value));
    }

    template <class F>
    bool uprase_fn(const std::string& key, F&& fn, V value) {
        return shardOf(key).uprase_fn(key, std::forward<F>(fn), std::move(value));
    }

    bool erase(const std::string& key) {
        return shardOf(key).erase(key);
    }

    template <class F>
    bool erase_fn(const std::string& key, F&& fn) {
        return shardOf(key).erase_fn(key, std::forward<F>(fn));
    }

private:
    static constexpr size_t SlotBits = 12;
    static constexpr size_t SlotCount = size_t{1} << SlotBits;

    Map& shardOf(const std::string& key) const {
        return *shards[ShardOf(key)];
    }

    // Shard i's expected part of n keys.
    size_t share(size_t n, size_t i) const {
        return n / SlotCount * owned[i] + n % SlotCount * owned[i] / SlotCount;
    }

    std::array<std::unique_ptr<Map>, ShardCount> shards;
    // The shard of each value of a key's top SlotBits hash bits, and how many values each owns.
    std::array<uint8_t, SlotCount> slotShard{};
    std::array<size_t, ShardCount> owned{};
};

}  // namespace game::logic
