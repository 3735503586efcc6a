#include <benchmark/benchmark.h>

#include "lib/qel-server-core/core/flog/flog.h"
#include "lib/qel-server-core/core/flog/flog_testing.h"
#include "lib/qel-server-core/core/flog/internal.h"

namespace {

using core::flog::Log;

constexpr const char* workDir = "/srv/game/src/kz4";

// Console to /dev/null at consoleLevel; file output at debug level into a temporary directory
// when withFile (10 MiB files, two kept, so a long run stays small on disk).
void setUp(const char* consoleLevel, bool withFile) {
    static core::flog::testing::TempDir dir;
    core::core_conf::LogConfig cfg;
    cfg.Stdout = "/dev/null";
    cfg.Level = consoleLevel;
    cfg.LogFileConfig.Enable = withFile;
    cfg.LogFileConfig.Filename = dir / "bench.log";
    cfg.LogFileConfig.MaxSize = 10;
    cfg.LogFileConfig.MaxBackups = 2;
    cfg.LogFileConfig.Level = "debug";
    cfg.BurstPerSecond = int64_t{1} << 40;  // every line is written, as in the measured case
    core::flog::initLogger(cfg, workDir, {});
}

// A request-sized info line: the template kind with a text, a real and an integer.
void logSpinLine(int64_t n) {
    Log.Infof("spin uid %s bet %f win %d", "1000001", 1.5, n);
}

void BM_ConsoleLine(benchmark::State& state) {
    if (state.thread_index() == 0) {
        setUp("debug", false);
    }
    int64_t n = 0;
    for (auto _ : state) {
        logSpinLine(++n);
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ConsoleLine)->Threads(1)->Threads(2)->UseRealTime();

void BM_FileLine(benchmark::State& state) {
    if (state.thread_index() == 0) {
        setUp("error", true);
    }
    int64_t n = 0;
    for (auto _ : state) {
        logSpinLine(++n);
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_FileLine)->Threads(1)->Threads(2)->UseRealTime();

// A call below every output's level: what a debug line costs in production.
void BM_FilteredOutLine(benchmark::State& state) {
    setUp("info", false);
    int64_t n = 0;
    for (auto _ : state) {
        Log.Debugf("spin uid %s bet %f win %d", "1000001", 1.5, ++n);
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_FilteredOutLine);

// An error line carries the call stack.
void BM_ErrorLineWithStack(benchmark::State& state) {
    setUp("debug", false);
    for (auto _ : state) {
        Log.Errorf("GetInfo uid error \n");
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ErrorLineWithStack);

}  // namespace
