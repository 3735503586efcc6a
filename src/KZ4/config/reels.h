#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

// Reel sets and their stop weights: the strips, the column draw and the weight tables of one
// reel configuration.
namespace kz4::config {

// One reel set. Reel[c][p] is the symbol at strip position p of column c, ReelWeight[c][p] the
// weight of stopping there; AllWeight[c] is the sum of ReelWeight[c]. Col symbols show per column.
// Running[c][p] is the sum of ReelWeight[c][0..p], kept by newAxisWeight for a column whose
// weights are all non-negative with a sum in range, so a stop is found by binary search; it is
// empty for any other column, which is searched position by position. Change ReelWeight only
// through newAxisWeight, or Running goes stale.
struct AxisWeight {
    std::vector<std::vector<int64_t>> Reel;
    std::vector<std::vector<int64_t>> ReelWeight;
    std::vector<int64_t> AllWeight;
    int64_t Col = 0;
    std::vector<std::vector<int64_t>> Running;
};

// The Col symbols column i shows for a draw randin in [0, AllWeight[i]), top row first: the stop
// is the first position whose running weight exceeds randin, and the strip wraps. Empty when
// randin is at or past the column's total, or the column is missing.
std::vector<int64_t> Randmon(const AxisWeight& aw, size_t i, int64_t randin);

// The sum of the weights, or nullopt when it passes the 64-bit range.
std::optional<int64_t> CheckedSum(const std::vector<int64_t>& weights);

// The stop position Randmon uses for column i and randin, or -1 when none qualifies.
int64_t StopPosition(const AxisWeight& aw, size_t i, int64_t randin);

// A set with AllWeight computed from reelWeight (an empty column sums to 0).
AxisWeight newAxisWeight(std::vector<std::vector<int64_t>> reel,
                         std::vector<std::vector<int64_t>> reelWeight,
                         int64_t col);

// Weight tables keyed by integer. Walk order is the map's own; see getRandRangeKey.
using WeightTable = std::unordered_map<int64_t, int64_t>;

// One reel configuration: Reels[0] is the base-game set, Reels[1..5] the free-game sets of the
// choices 1 to 5.
struct AxisConfig {
    std::vector<AxisWeight> Reels;
    std::unordered_map<std::string, int64_t> FreeGameSpinCount;  // from the file; unused
    std::unordered_map<int64_t, WeightTable> FreeGameMulPro;     // choice -> multiplier -> weight
    WeightTable FuMulPro;                                        // prize multiplier -> weight
    int64_t Weight = 0;
};

}  // namespace kz4::config
