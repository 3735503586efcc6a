/*
 * Turns reel files into weighted configurations and picks one of them for a spin. LoadReelSets
 * checks each name, has the file parsed, hashes it and builds a ReelSet, whose constructor sums
 * the weights; Get later draws below that sum and PickConfigIndex turns the draw into an index.
 * Once built, a set changes only in its generator, which a mutex guards and copies share. Get and
 * Find return pointers into their owner's storage, so the owner must outlive their use.
 */
#include "src/KZ4/config/axis.h"

#include <algorithm>
#include <iostream>
#include <mutex>
#include <random>
#include <stdexcept>

#include "lib/utils/digest.h"

namespace kz4::config {

// A set's generator for the weighted configuration draw: seeded unpredictably once, never
// reseeded; draws are serialised so any task may draw.
struct ReelSet::Draw {
    std::mutex mu;
    std::mt19937_64 gen{std::random_device{}()};

    // Returns 0 to bound - 1 inclusive. bound must be at least 1, or the distribution's range is
    // inverted; Get ensures this by testing allWeight_ first.
    int64_t Next(int64_t bound) {
        std::lock_guard lock(mu);
        return std::uniform_int_distribution<int64_t>(0, bound - 1)(gen);
    }
};

ReelSet::ReelSet(std::string name, std::string sha256, std::vector<AxisConfig> configs)
    : name_(std::move(name)),
      sha256_(std::move(sha256)),
      configs_(std::move(configs)),
      draw_(std::make_shared<Draw>()) {
    // Get falls back to configs_[0] without a check, so an empty set must never be built. The
    // message reads name_ because the parameter has already been moved from.
    if (configs_.empty()) {
        throw std::runtime_error("reel set " + name_ + " has no configuration");
    }
    for (const AxisConfig& c : configs_) {
        // The builtin reports overflow instead of running into undefined signed arithmetic.
        // PickConfigIndex repeats this sum unchecked and relies on it having fitted here.
        if (__builtin_add_overflow(allWeight_, c.Weight, &allWeight_)) {
            throw std::runtime_error("the reel configurations' weights sum past the 64-bit range");
        }
    }
}

std::pair<const AxisConfig*, int64_t> ReelSet::Get(int64_t idx) const {
    if (idx == -1) {
        // With one configuration the walk can only pick it: no draw is spent.
        if (allWeight_ < 1 || configs_.size() == 1) {
            return {&configs_[0], 0};
        }
        // With weights 3 and 1 the draw is 0 to 3: 0, 1 and 2 pick index 0, and 3 picks index 1.
        const int64_t i = PickConfigIndex(configs_, draw_->Next(allWeight_));
        return {&configs_[static_cast<size_t>(i)], i};
    }
    if (idx >= 0 && idx < static_cast<int64_t>(configs_.size())) {
        return {&configs_[static_cast<size_t>(idx)], idx};
    }
    return {&configs_[0], 0};
}

const ReelSet* ReelSets::Find(std::string_view name) const {
    for (const ReelSet& s : Sets) {
        if (s.Name() == name) {
            return &s;
        }
    }
    return nullptr;
}

ReelSet MakeReelSet(AxisConfig config, std::string name) {
    std::vector<AxisConfig> configs;
    configs.push_back(std::move(config));
    return ReelSet(std::move(name), "", std::move(configs));
}

bool PlainFileName(std::string_view name) {
    // The explicit length 3 keeps the NUL in the searched set; without it the view would end
    // before that character.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

namespace {

// The set of the file `name` in ConfigDir(), or why it cannot serve a spin.
utils::Result<ReelSet> loadSet(const std::string& name) {
    if (!PlainFileName(name)) {
        return utils::Fail("reel set name \"" + name + "\" is not a file name in config/kz4/");
    }
    const std::filesystem::path path = (ConfigDir() / name).lexically_normal();
    utils::Result<AxisConfig> ac = ReadAxisConfig(path);
    if (!ac) {
        // Reads the file again only to separate the causes: a file that cannot be opened or
        // decoded is printed, while one that decodes but fails the later checks is only returned
        // as a fault.
        if (const utils::Result<Config> raw = ReadReelFile(path); !raw) {
            std::cout << raw.Error() << std::endl;
        }
        return utils::Fault{ac.Error()};
    }
    utils::Result<std::string> sha = utils::FileSha256(path);
    if (!sha) {
        return utils::Fail("reel set file " + path.string() +
                           " cannot serve a spin: " + sha.Error());
    }
    std::vector<AxisConfig> configs;
    configs.push_back(std::move(ac).Value());
    return ReelSet(name, std::move(sha).Value(), std::move(configs));
}

}  // namespace

utils::Result<ReelSets> LoadReelSets(const std::string& main,
                                     const std::vector<std::string>& more) {
    ReelSets sets;
    // Starting the list with main puts it at Sets[0] and lets the search below drop a repeat of
    // it; the others keep their first-seen order.
    std::vector<std::string> names{main};
    for (const std::string& n : more) {
        if (std::find(names.begin(), names.end(), n) == names.end()) {
            names.push_back(n);
        }
    }
    sets.Sets.reserve(names.size());
    for (const std::string& n : names) {
        utils::Result<ReelSet> set = loadSet(n);
        if (!set) {
            return utils::Fault{set.Error()};
        }
        sets.Sets.push_back(std::move(set).Value());
    }
    return sets;
}

int64_t PickConfigIndex(const std::vector<AxisConfig>& configs, int64_t randin) {
    int64_t w = 0;
    for (size_t i = 0; i < configs.size(); ++i) {
        w += configs[i].Weight;
        // Strictly less, so a configuration of weight 0 adds no draw that could land on it.
        if (randin < w) {
            return static_cast<int64_t>(i);
        }
    }
    return 0;
}

}  // namespace kz4::config
