#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/utils/result.h"
#include "src/KZ4/config/reels.h"
#include "src/KZ4/config/shape.h"

// The reel-set file: its reader, the configuration it describes and the checks that it can serve
// a spin. Nothing here prints; faults come back as values.
namespace kz4::config {

// The reel-set file's content, one field per key.
struct Config {
    std::vector<std::vector<int64_t>> Reel;
    std::vector<std::vector<int64_t>> ReelWeight;
    std::vector<std::vector<int64_t>> ReelFree[Choices];
    std::vector<std::vector<int64_t>> ReelFreeWeight[Choices];
    std::unordered_map<std::string, int64_t> FreeGameSpinCount;
    std::unordered_map<int64_t, WeightTable> FreeGameMulPro;
    WeightTable FuMulPro;
    int64_t Weight = 0;
};

// The directory the reel-set files are read from: the working directory joined with
// "../../config/kz4", normalised.
std::filesystem::path ConfigDir();

// Decodes a reel-set file's text: the record, or why the text cannot be decoded.
utils::Result<Config> ParseConfig(std::string_view text);

// Reads and decodes the reel-set file `path`. Faults read "Error opening file: open PATH: why"
// and "Error decoding JSON: why".
utils::Result<Config> ReadReelFile(const std::filesystem::path& path);

// The configuration a file's content describes: SetsPerConfig reel sets of Col Rows and the file's
// tables.
AxisConfig BuildAxisConfig(const Config& cfg);

// Why cfg cannot serve a spin (fewer than five columns in a set, a column whose weights sum below
// 1 or hold a negative weight, a Weight below 1, a choice 1 to 5 without a positive multiplier
// weight, no positive fu prize weight, weights or the largest possible screen win passing the
// 64-bit range), or "" when it can.
std::string CheckAxisConfig(const AxisConfig& cfg);

// The configuration of the reel-set file `path`, read, built and checked; the fault reads
// "reel set file PATH cannot serve a spin: " and the reader's or the check's words.
utils::Result<AxisConfig> ReadAxisConfig(const std::filesystem::path& path);

}  // namespace kz4::config
