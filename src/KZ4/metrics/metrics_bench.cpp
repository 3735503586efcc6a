#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "src/KZ4/metrics/metrics.h"

namespace {

namespace metrics = kz4::metrics;

// What the spin route records per request: the request and its latency, then the spin. Null
// when recording is off (no admin listener).
void spinRequestHooks(metrics::Metrics* m) {
    if (m != nullptr) {
        m->RecordRequest("/kz4/slot/spin", "ok", std::chrono::microseconds(40));
    }
    if (m != nullptr) {
        m->RecordSpin(metrics::SpinKind::Base, 2, 1.5);
    }
}

// Recording off: each hook is a null test.
void BM_SpinHooksOff(benchmark::State& state) {
    metrics::Metrics* off = nullptr;
    benchmark::DoNotOptimize(off);
    for (auto _ : state) {
        spinRequestHooks(off);
    }
}

BENCHMARK(BM_SpinHooksOff);

metrics::Metrics& on() {
    static metrics::Metrics m({"/auth/auth", "/kz4/slot/spin", "/kz4/slot/getInfo",
                               "/kz4/slot/getFreeInfo", "/kz4/slot/playerSelect",
                               "/kz4/slot/buyFree", "/kz4/slot/heart"});
    return m;
}

void BM_SpinHooksOn(benchmark::State& state) {
    metrics::Metrics* m = &on();
    for (auto _ : state) {
        spinRequestHooks(m);
    }
}

BENCHMARK(BM_SpinHooksOn);
BENCHMARK(BM_SpinHooksOn)->Threads(2);

// A reply with an err key looks its series up by label.
void BM_ErrKeyOutcomeOn(benchmark::State& state) {
    metrics::Metrics& m = on();
    for (auto _ : state) {
        m.RecordRequest("/kz4/slot/spin", "server.dlgq", std::chrono::microseconds(40));
    }
}

BENCHMARK(BM_ErrKeyOutcomeOn);

void BM_Scrape(benchmark::State& state) {
    metrics::Metrics& m = on();
    for (auto _ : state) {
        benchmark::DoNotOptimize(m.Scrape());
    }
}

BENCHMARK(BM_Scrape);

}  // namespace
