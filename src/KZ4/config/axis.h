#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

// The game's fixed mathematics apart from the evaluation rules: reel sets, the weighted choice
// among reel configurations, the column draw, the paytable and the built-in free-spin table. Built
// at start-up and read-only afterwards.
namespace kz4::config {

// Pay units in one total bet: a credited amount is pay units times the bet divided by this.
inline constexpr int64_t BaseBet = 30;

// Paytable: symbol name -> pay units per way for a run over 3, 4 and 5 columns ("special" has six
// entries). "default" serves symbols without a name; there is no row for the wild "allMatch".
extern const std::unordered_map<std::string, std::vector<int64_t>> Score;

// Built-in free-game choice -> number of free spins (1:25, 2:20, 3:15, 4:13, 5:10).
extern const std::unordered_map<int64_t, int64_t> FreeGameSpinCount;

// Free spins for a free-game choice; 0 for a choice outside the table.
int64_t FreeSpinsFor(int64_t choice);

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

// The reel-set file's content, one field per key.
struct Config {
    std::vector<std::vector<int64_t>> Reel;
    std::vector<std::vector<int64_t>> ReelWeight;
    std::vector<std::vector<int64_t>> ReelFree[5];
    std::vector<std::vector<int64_t>> ReelFreeWeight[5];
    std::unordered_map<std::string, int64_t> FreeGameSpinCount;
    std::unordered_map<int64_t, WeightTable> FreeGameMulPro;
    WeightTable FuMulPro;
    int64_t Weight = 0;
};

// The directory the reel-set files are read from: the working directory joined with
// "../../config/kz4", normalised.
std::filesystem::path ConfigDir();

// Decodes a reel-set file's text into target: "" on success, else why it cannot be decoded
// (target keeps what was filled before the fault).
std::string ParseConfig(std::string_view text, Config& target);

// Decodes the reel-set file `path` into target. Failures are printed on standard output
// ("Error opening file: ..." or "Error decoding JSON: ...") and leave target as far as it was
// filled; returns false after such a failure.
bool LoadConfigFile(const std::filesystem::path& path, Config& target);

// LoadConfigFile on cfgName inside ConfigDir().
bool LoadConfig(std::string_view cfgName, Config& target);

// The configuration a file's content describes: six reel sets of Col 3 and the file's tables.
AxisConfig BuildAxisConfig(const Config& cfg);

// Why cfg cannot serve a spin (fewer than five columns in a set, a column whose weights sum below
// 1 or hold a negative weight, a Weight below 1, a choice 1 to 5 without a positive multiplier
// weight, no positive fu prize weight, weights or the largest possible screen win passing the
// 64-bit range), or "" when it can.
std::string CheckAxisConfig(const AxisConfig& cfg);

// Loaded configurations, in load order, and the sum of their weights. Written by Init only.
extern std::vector<AxisConfig> AxisConfigs;

// Loads "rtp_90.json" from ConfigDir() into AxisConfigs. Called once at start-up, before serving.
// Throws std::runtime_error naming the file and the fault when the loaded configuration cannot
// serve a spin, so the process refuses to start rather than fail every spin.
void Init();

// Replaces the loaded configurations (start-up and tests only, never while serving).
void SetAxisConfigs(std::vector<AxisConfig> configs);

// The configuration for idx and its index: -1 draws one by weight from the process-wide
// generator; 0 <= idx < count returns that one without drawing; anything else, or a weighted walk
// that finds nothing, returns configuration 0. Requires at least one loaded configuration.
std::pair<const AxisConfig*, int64_t> GetAxisConfig(int64_t idx);

// The index a weighted walk over configs picks for randin: the first whose running weight
// exceeds randin, else 0.
int64_t PickConfigIndex(const std::vector<AxisConfig>& configs, int64_t randin);

}  // namespace kz4::config
