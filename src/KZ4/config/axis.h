#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "src/KZ4/config/paytable.h"
#include "src/KZ4/config/reel_file.h"
#include "src/KZ4/config/reels.h"
#include "src/KZ4/config/shape.h"

// The reel configurations a server has loaded and the weighted draw among them. Built at start-up
// and read-only afterwards.
namespace kz4::config {

// Loaded configurations, in load order. Written by Init and SetAxisConfigs only, before serving.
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
