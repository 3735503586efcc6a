#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/utils/result.h"
#include "src/KZ4/config/paytable.h"
#include "src/KZ4/config/reel_file.h"
#include "src/KZ4/config/reels.h"
#include "src/KZ4/config/shape.h"

// The reel sets a server has loaded and the weighted draw among a set's configurations. Built at
// start-up, handed down to the routes and read-only afterwards.
namespace kz4::config {

// One reel-set file as loaded: a spin plays on one of its configurations (a shipped file holds
// one; several are drawn among by their Weight).
class ReelSet {
public:
    // configs: at least one. Throws std::runtime_error when their weights sum past the 64-bit
    // range.
    ReelSet(std::string name, std::string sha256, std::vector<AxisConfig> configs);

    // The file's name in the reel-set folder, as the configuration names it.
    const std::string& Name() const {
        return name_;
    }

    // The SHA-256 of the file's bytes, 64 hex digits ("" for a set built in memory).
    const std::string& Sha256() const {
        return sha256_;
    }

    const std::vector<AxisConfig>& Configs() const {
        return configs_;
    }

    // The configuration for idx and its index: -1 draws one by weight (from the set's own
    // generator, and only when there is more than one to draw from); 0 <= idx < count returns that
    // one; anything else, or a weighted walk that finds nothing, returns configuration 0.
    std::pair<const AxisConfig*, int64_t> Get(int64_t idx) const;

private:
    struct Draw;

    std::string name_;
    std::string sha256_;
    std::vector<AxisConfig> configs_;
    int64_t allWeight_ = 0;
    std::shared_ptr<Draw> draw_;  // shared by copies; serialises the draws
};

// The reel sets of one server, the one its players spin on first.
struct ReelSets {
    std::vector<ReelSet> Sets;  // at least one; Sets[0] is the server's own

    const ReelSet& Default() const {
        return Sets.front();
    }

    // The loaded set of that file name, or null.
    const ReelSet* Find(std::string_view name) const;
};

// A set built in memory from one configuration, named name (tests, tools).
ReelSet MakeReelSet(AxisConfig config, std::string name = "test");

// Whether name can name a file in the reel-set folder: a plain file name, no path.
bool PlainFileName(std::string_view name);

// Reads main and then each of more (duplicates and main skipped) from ConfigDir(). A file that is
// missing, cannot be decoded or cannot serve a spin fails the whole load with "reel set file
// PATH cannot serve a spin: why"; a name that is not a plain file name with "reel set name
// \"NAME\" is not a file name in config/kz4/". The reader's own fault is also printed on
// standard output, where operators of the first releases looked for it.
utils::Result<ReelSets> LoadReelSets(const std::string& main, const std::vector<std::string>& more);

// The index a weighted walk over configs picks for randin: the first whose running weight
// exceeds randin, else 0.
int64_t PickConfigIndex(const std::vector<AxisConfig>& configs, int64_t randin);

}  // namespace kz4::config
