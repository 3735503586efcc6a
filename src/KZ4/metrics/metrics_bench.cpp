#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "src/KZ4/metrics/metrics.h"

namespace {

namespace metrics = kz4::metrics;

// What the spin route records per request: the request and its latency, then the spin.
void spinRequestHooks() {
    metrics::RecordRequest("/kz4/slot/spin", "ok", std::chrono::microseconds(40));
    metrics::RecordSpin(metrics::SpinKind::Base, 2, 1.5);
}

// Recording off (no admin listener): each hook is a branch. Registered first, since turning
// recording on cannot be undone.
void BM_SpinHooksOff(benchmark::State& state) {
    for (auto _ : state) {
        spinRequestHooks();
    }
}

BENCHMARK(BM_SpinHooksOff);

void enable() {
    if (!metrics::Enabled()) {
        metrics::Enable({"/auth/auth", "/kz4/slot/spin", "/kz4/slot/getInfo",
                         "/kz4/slot/getFreeInfo", "/kz4/slot/playerSelect", "/kz4/slot/buyFree",
                         "/kz4/slot/heart"});
    }
}

void BM_SpinHooksOn(benchmark::State& state) {
    enable();
    for (auto _ : state) {
        spinRequestHooks();
    }
}

BENCHMARK(BM_SpinHooksOn);
BENCHMARK(BM_SpinHooksOn)->Threads(2);

// A reply with an err key looks its series up by label.
void BM_ErrKeyOutcomeOn(benchmark::State& state) {
    enable();
    for (auto _ : state) {
        metrics::RecordRequest("/kz4/slot/spin", "server.dlgq", std::chrono::microseconds(40));
    }
}

BENCHMARK(BM_ErrKeyOutcomeOn);

void BM_Scrape(benchmark::State& state) {
    enable();
    for (auto _ : state) {
        benchmark::DoNotOptimize(metrics::Scrape());
    }
}

BENCHMARK(BM_Scrape);

}  // namespace
