#include "lib/game/logic/sharded_map.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

namespace game::logic {
namespace {

constexpr size_t keys = 1'000'000;

std::string keyOf(size_t i) {
    return "KZ4" + std::to_string(100001 + i);
}

// The most entries one growth step moved while `keys` keys went in one at a time: a table that
// grows moves every entry it held. insert(i) inserts key i and returns the table it went into.
template <class Insert>
size_t largestGrowthStep(Insert&& insert) {
    size_t largest = 0;
    for (size_t i = 0; i < keys; ++i) {
        auto [table, sizeBefore, bucketsBefore] = insert(i);
        if (table->bucket_count() != bucketsBefore) {
            largest = std::max(largest, sizeBefore);
        }
    }
    return largest;
}

// A million keys into the sharded map: no growth step moves more than a sixty-fourth of them
// (each shard grows alone, with about a 256th). One map growing alone moves half of them and more
// in its last step, which is what held every request up before.
TEST(ShardedMap, AMillionKeysGoInWithSmallGrowthSteps) {
    ShardedMap<int64_t> sharded(4096);
    // The keys are distinct and go in one at a time: a table holds what was put into it (its own
    // size() walks all its locks, too slow to ask a million times).
    std::vector<size_t> held(ShardedMap<int64_t>::ShardCount, 0);
    const size_t shardedStep = largestGrowthStep([&](size_t i) {
        const std::string key = keyOf(i);
        const size_t shard = sharded.ShardOf(key);
        auto* table = &sharded.Shard(shard);
        const size_t buckets = table->bucket_count();
        sharded.insert(key, static_cast<int64_t>(i));
        return std::tuple{table, held[shard]++, buckets};
    });
    EXPECT_LE(shardedStep, keys / 64);
    EXPECT_GT(shardedStep, 0u) << "the shards grew";

    libcuckoo::cuckoohash_map<std::string, int64_t> single(4096);
    const size_t singleStep = largestGrowthStep([&](size_t i) {
        const size_t buckets = single.bucket_count();
        single.insert(keyOf(i), static_cast<int64_t>(i));
        return std::tuple{&single, i, buckets};
    });
    EXPECT_GT(singleStep, keys / 64) << "the bound tells all-at-once growth apart";
}

// Reserved for a million, the map takes them without a single growth step.
TEST(ShardedMap, ReservedRoomTakesTheKeysWithoutGrowing) {
    ShardedMap<int64_t> sharded(4096);
    sharded.Reserve(keys);
    size_t buckets = 0;
    for (size_t s = 0; s < ShardedMap<int64_t>::ShardCount; ++s) {
        buckets += sharded.Shard(s).bucket_count();
    }
    for (size_t i = 0; i < keys; ++i) {
        sharded.insert(keyOf(i), static_cast<int64_t>(i));
    }
    size_t after = 0;
    for (size_t s = 0; s < ShardedMap<int64_t>::ShardCount; ++s) {
        after += sharded.Shard(s).bucket_count();
    }
    EXPECT_EQ(after, buckets);
    int64_t v = -1;
    ASSERT_TRUE(sharded.find(keyOf(keys - 1), v));
    EXPECT_EQ(v, static_cast<int64_t>(keys - 1));
}

}  // namespace
}  // namespace game::logic
