#include <benchmark/benchmark.h>

#include "lib/slots/random/random.h"

namespace slots::random {
namespace {

// The streams every benchmark thread draws from, as a server's requests do.
Streams& streams() {
    static Streams shared;
    return shared;
}

// One column draw as the spin engine makes it: a registry lookup and one short stream lock.
void BM_NamedStreamDraw(benchmark::State& state) {
    streams().InitRandom({DefaultStreamNames.begin(), DefaultStreamNames.end()});
    const Random sel{.Ops = "", .IsTest = false, .IsUseNewRandom = true};
    const char* names[] = {"RealAxisCol1", "RealAxisCol2", "RealAxisCol3", "RealAxisCol4",
                           "RealAxisCol5"};
    int64_t sum = 0;
    int i = static_cast<int>(state.thread_index());
    for (auto _ : state) {
        sum += streams().Intn(sel, 1000, names[i++ % 5]);
    }
    benchmark::DoNotOptimize(sum);
}

BENCHMARK(BM_NamedStreamDraw)->Threads(1)->Threads(2);

void BM_FallbackDraw(benchmark::State& state) {
    int64_t sum = 0;
    for (auto _ : state) {
        sum += streams().FallbackIntn(1000);
    }
    benchmark::DoNotOptimize(sum);
}

BENCHMARK(BM_FallbackDraw);

}  // namespace
}  // namespace slots::random
