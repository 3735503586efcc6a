#include "lib/game/logic/sharded_map.h"

#include <algorithm>
#include <cstddef>
#include <memory>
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

// A growth step: the insert that set it off and the entries it moved (a table that grows moves
// every entry it held).
struct Step {
    size_t Insert;
    size_t Moved;
};

// The growth steps while `keys` keys go in one at a time. insert(i) inserts key i and returns the
// table it went into, with that table's size and bucket count before.
template <class Insert>
std::vector<Step> growthSteps(Insert&& insert) {
    std::vector<Step> steps;
    for (size_t i = 0; i < keys; ++i) {
        auto [table, sizeBefore, bucketsBefore] = insert(i);
        if (table->bucket_count() != bucketsBefore) {
            steps.push_back({i, sizeBefore});
        }
    }
    return steps;
}

// The growth steps of a sharded map while `keys` keys go in. The keys are distinct and go in one
// at a time: a shard holds what was put into it (its own size() walks all its locks, too slow to
// ask a million times).
std::vector<Step> shardedGrowthSteps() {
    ShardedMap<int64_t> sharded(4096);
    std::vector<size_t> held(ShardedMap<int64_t>::ShardCount, 0);
    return growthSteps([&](size_t i) {
        const std::string key = keyOf(i);
        const size_t shard = sharded.ShardOf(key);
        auto* table = &sharded.Shard(shard);
        const size_t buckets = table->bucket_count();
        sharded.insert(key, static_cast<int64_t>(i));
        return std::tuple{table, held[shard]++, buckets};
    });
}

size_t largestStep(const std::vector<Step>& steps) {
    size_t largest = 0;
    for (const Step& st : steps) {
        largest = std::max(largest, st.Moved);
    }
    return largest;
}

// The entries moved within the busiest run of keys/100 consecutive inserts: what a request
// arriving then waits behind.
size_t busiestWindow(const std::vector<Step>& steps) {
    constexpr size_t window = keys / 100;
    size_t busiest = 0;
    size_t moved = 0;
    for (size_t first = 0, last = 0; last < steps.size(); ++last) {
        moved += steps[last].Moved;
        while (steps[last].Insert - steps[first].Insert >= window) {
            moved -= steps[first++].Moved;
        }
        busiest = std::max(busiest, moved);
    }
    return busiest;
}

// A million keys into the sharded map: no growth step moves more than a sixty-fourth of them
// (each shard grows alone, with at most about a 180th). One map growing alone moves half of them
// and more in its last step, which is what held every request up before.
TEST(ShardedMap, AMillionKeysGoInWithSmallGrowthSteps) {
    const size_t shardedStep = largestStep(shardedGrowthSteps());
    EXPECT_LE(shardedStep, keys / 64);
    EXPECT_GT(shardedStep, 0u) << "the shards grew";

    libcuckoo::cuckoohash_map<std::string, int64_t> single(4096);
    const size_t singleStep = largestStep(growthSteps([&](size_t i) {
        const size_t buckets = single.bucket_count();
        single.insert(keyOf(i), static_cast<int64_t>(i));
        return std::tuple{&single, i, buckets};
    }));
    EXPECT_GT(singleStep, keys / 64) << "the bound tells all-at-once growth apart";
}

// The shards' growth steps come one after another, not in a burst: no run of keys/100 inserts
// sets off steps that move more than a sixteenth of the keys between them (about 40,000 here).
// Shards that share the keys equally all double at about the same count: their busiest run moves
// over 180,000.
TEST(ShardedMap, GrowthStepsOfTheShardsAreSpreadOverTheInserts) {
    EXPECT_LE(busiestWindow(shardedGrowthSteps()), keys / 16);

    // Equal shares: the shard picked by the top byte of the same mixed hash.
    using Table = libcuckoo::cuckoohash_map<std::string, int64_t>;
    std::vector<std::unique_ptr<Table>> equal;
    for (size_t s = 0; s < ShardedMap<int64_t>::ShardCount; ++s) {
        equal.push_back(std::make_unique<Table>(16));
    }
    std::vector<size_t> held(ShardedMap<int64_t>::ShardCount, 0);
    const size_t burst = busiestWindow(growthSteps([&](size_t i) {
        const std::string key = keyOf(i);
        const uint64_t h = std::hash<std::string>{}(key)*0x9e3779b97f4a7c15ULL;
        const size_t shard = h >> 56;
        Table* table = equal[shard].get();
        const size_t buckets = table->bucket_count();
        table->insert(key, static_cast<int64_t>(i));
        return std::tuple{table, held[shard]++, buckets};
    }));
    EXPECT_GT(burst, keys / 16) << "the bound tells a burst apart";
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
