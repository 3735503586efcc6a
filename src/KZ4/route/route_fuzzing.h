#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <google/protobuf/stubs/logging.h>

#include "conf/conf.h"
#include "lib/qel-server-core/core/flog/flog.h"
#include "lib/slots/random/random.h"
#include "lib/utils/utils.h"
#include "src/KZ4/config/axis.h"
#include "src/KZ4/method/handle/win_eval.h"

// Start-up for the route layer's fuzzers: the repository's reel set, the random streams, and a
// logger and access lines that write nowhere (libFuzzer reports on standard error).
namespace kz4::route::fuzzing {

inline void Require(bool ok) {
    if (!ok) {
        std::abort();
    }
}

// devControls turns the development controls on, as KZ4.Dev.Enable does; call before
// SetupRouter, which adds their routes only then. Their seed (KZ4.Dev.Seed) is the fuzzer's to set
// for each input.
inline void InitGame(bool devControls = false) {
    Require(std::freopen("/dev/null", "w", stdout) != nullptr);
    core::core_conf::LogConfig quiet;
    quiet.Stdout = "/dev/null";
    quiet.Level = "fatal";
    core::flog::InitLoggerWithConfig(quiet);
    // Protobuf's own complaints (a text field whose bytes are not UTF-8) are expected here and
    // would bury libFuzzer's reports.
    google::protobuf::SetLogHandler(nullptr);
    utils::GameType = "KZ4";
    conf::Config.KZ4.Dev.Enable = devControls;
    auto reels = kz4::config::ReadAxisConfig(KZ4_SOURCE_DIR "/config/kz4/rtp_90.json");
    Require(reels.Ok());
    kz4::config::SetAxisConfigs({std::move(reels).Value()});
    kz4::method::handle::InitRandPro();
    slots::random::InitRandom(std::vector<std::string>(slots::random::DefaultStreamNames.begin(),
                                                       slots::random::DefaultStreamNames.end()));
}

}  // namespace kz4::route::fuzzing
