#include "src/KZ4/config/axis.h"

#include <iostream>
#include <mutex>
#include <random>
#include <stdexcept>

namespace kz4::config {

std::vector<AxisConfig> AxisConfigs;

namespace {

// The file names loaded by Init, in order.
const char* const configNames[] = {"rtp_90.json"};

int64_t allWeight = 0;

// The process-wide generator of the weighted configuration draw: seeded unpredictably once, never
// reseeded; draws are serialised so any task may draw.
std::mutex configRandMu;

std::mt19937_64& configRand() {
    static std::mt19937_64 gen{std::random_device{}()};
    return gen;
}

int64_t drawConfig(int64_t bound) {
    std::lock_guard lock(configRandMu);
    return std::uniform_int_distribution<int64_t>(0, bound - 1)(configRand());
}

// The configuration of the file `name` in ConfigDir(); throws naming the file when it cannot be
// read or cannot serve a spin.
AxisConfig loadSet(const char* name) {
    const std::string path = (ConfigDir() / name).lexically_normal().string();
    const utils::Result<Config> raw = ReadReelFile(path);
    if (!raw) {
        // The reader's own words on standard output, where operators of the first releases
        // looked for them; the start then stops naming the file.
        std::cout << raw.Error() << std::endl;
        throw std::runtime_error("reel set file " + path + " cannot serve a spin: " + raw.Error());
    }
    AxisConfig ac = BuildAxisConfig(*raw);
    if (std::string why = CheckAxisConfig(ac); !why.empty()) {
        throw std::runtime_error("reel set file " + path + " cannot serve a spin: " + why);
    }
    return ac;
}

}  // namespace

void SetAxisConfigs(std::vector<AxisConfig> configs) {
    AxisConfigs = std::move(configs);
    allWeight = 0;
    for (const AxisConfig& c : AxisConfigs) {
        if (__builtin_add_overflow(allWeight, c.Weight, &allWeight)) {
            throw std::runtime_error("the reel configurations' weights sum past the 64-bit range");
        }
    }
}

void Init() {
    std::vector<AxisConfig> configs;
    for (const char* name : configNames) {
        configs.push_back(loadSet(name));
    }
    SetAxisConfigs(std::move(configs));
}

int64_t PickConfigIndex(const std::vector<AxisConfig>& configs, int64_t randin) {
    int64_t w = 0;
    for (size_t i = 0; i < configs.size(); ++i) {
        w += configs[i].Weight;
        if (randin < w) {
            return static_cast<int64_t>(i);
        }
    }
    return 0;
}

std::pair<const AxisConfig*, int64_t> GetAxisConfig(int64_t idx) {
    if (AxisConfigs.empty()) {
        throw std::runtime_error("no reel configuration loaded");
    }
    if (idx == -1) {
        if (allWeight < 1) {
            return {&AxisConfigs[0], 0};
        }
        const int64_t i = PickConfigIndex(AxisConfigs, drawConfig(allWeight));
        return {&AxisConfigs[static_cast<size_t>(i)], i};
    }
    if (idx >= 0 && idx < static_cast<int64_t>(AxisConfigs.size())) {
        return {&AxisConfigs[static_cast<size_t>(idx)], idx};
    }
    return {&AxisConfigs[0], 0};
}

}  // namespace kz4::config
