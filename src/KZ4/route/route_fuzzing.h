#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <google/protobuf/stubs/logging.h>

#include "lib/qel-server-core/core/flog/flog.h"
#include "lib/utils/utils.h"
#include "src/KZ4/config/axis.h"
#include "src/KZ4/method/handle/spin_engine.h"

// Start-up for the route layer's fuzzers: the repository's reel set, the random streams, and a
// logger and access lines that write nowhere (libFuzzer reports on standard error).
namespace kz4::route::fuzzing {

inline void Require(bool ok) {
    if (!ok) {
        std::abort();
    }
}

// The reel sets the fuzzed router serves, filled by InitGame.
inline kz4::config::ReelSets& Reels() {
    static kz4::config::ReelSets sets;
    return sets;
}

// The game's parts, as start-up sets them: the quiet logger and the reel set of the file reels
// (Reels()).
// The fuzzed server's random sources.
inline kz4::method::handle::GameRandom& Random() {
    static kz4::method::handle::GameRandom random;
    return random;
}

inline void InitGame(const std::string& reels) {
    Require(std::freopen("/dev/null", "w", stdout) != nullptr);
    core::core_conf::LogConfig quiet;
    quiet.Stdout = "/dev/null";
    quiet.Level = "fatal";
    core::flog::InitLoggerWithConfig(quiet);
    // Protobuf's own complaints (a text field whose bytes are not UTF-8) are expected here and
    // would bury libFuzzer's reports.
    google::protobuf::SetLogHandler(nullptr);
    auto loaded = kz4::config::ReadAxisConfig(reels);
    Require(loaded.Ok());
    Reels().Sets.push_back(kz4::config::MakeReelSet(std::move(loaded).Value(), "rtp_90.json"));
}

}  // namespace kz4::route::fuzzing
