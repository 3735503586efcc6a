#pragma once

#include <algorithm>
#include <array>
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
// about 1/ShardCount of them, while look-ups and inserts in the other shards go on; a walk (the
// expiry sweep) can hold one shard's table lock while the rest keep serving. A look-up costs one
// hash and one shard's bucket locks, as with one map.
template <class V>
class ShardedMap {
public:
    using Map = libcuckoo::cuckoohash_map<std::string, V>;
    static constexpr size_t ShardCount = 256;

    explicit ShardedMap(size_t initialSlots) {
        for (auto& s : shards) {
            s = std::make_unique<Map>(std::max<size_t>(initialSlots / ShardCount, 16));
        }
    }

    // The shard a key lives in.
    size_t ShardOf(const std::string& key) const {
        // The shard's own bucket index comes from the low bits of the same hash: mix before
        // picking a shard, so each shard still spreads over all its buckets.
        const uint64_t h = std::hash<std::string>{}(key)*0x9e3779b97f4a7c15ULL;
        return (h >> 56) % ShardCount;
    }

    Map& Shard(size_t i) {
        return *shards[i];
    }

    const Map& Shard(size_t i) const {
        return *shards[i];
    }

    // Sizes every shard for its share of n entries, so n inserts cause no growth step at all.
    void Reserve(size_t n) {
        // Keys spread over the shards unevenly: room for a few standard deviations more.
        const size_t share = n / ShardCount + n / ShardCount / 8 + 64;
        for (auto& s : shards) {
            s->reserve(share);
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
    Map& shardOf(const std::string& key) const {
        return *shards[ShardOf(key)];
    }

    std::array<std::unique_ptr<Map>, ShardCount> shards;
};

}  // namespace game::logic
