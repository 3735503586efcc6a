#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <malloc.h>

#include "lib/game/dbo/dbo.h"
#include "lib/game/logic/internal.h"
#include "lib/game/logic/slot_registry.h"

namespace game::logic {
namespace {

constexpr int liveKeys = 10000;

constexpr int64_t sweepAt = 2'000'000'000;

int64_t longAgo() {
    return sweepAt - 1000;
}

int64_t sweepNow() {
    return sweepAt;
}

// The registry's clock, switched between the phases of a benchmark.
std::atomic<int64_t (*)()> benchClock{&sweepNow};

int64_t benchNow() {
    return benchClock.load()();
}

Registry players(RegistryOptions{.Store = nullptr, .Clock = &benchNow});

const std::vector<std::string>& uids() {
    static const std::vector<std::string> all = [] {
        std::vector<std::string> out;
        for (int i = 0; i < liveKeys; ++i) {
            out.push_back(std::to_string(200001 + i));
            players.GetSlot("KZ4", out.back());
        }
        return out;
    }();
    return all;
}

// Fetch of registered keys: the path every request takes. Each thread walks the keys from its
// own offset.
void BM_GetSlotExisting(benchmark::State& state) {
    const std::vector<std::string>& keys = uids();
    size_t i = static_cast<size_t>(state.thread_index()) * (keys.size() / 2);
    for (auto _ : state) {
        benchmark::DoNotOptimize(players.GetSlot("KZ4", keys[i % keys.size()]));
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_GetSlotExisting)->Threads(1)->Threads(2)->UseRealTime();

size_t heapInUse() {
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;  // small blocks plus mmap-ed ones (the maps' bucket arrays)
}

// Heap growth per live record: the record, its field texts and its entry in slotMap.
// state.range(0) == 1 also gives every record a 26-character login token.
void BM_LiveRecordMemory(benchmark::State& state) {
    constexpr int records = 100000;
    const bool withToken = state.range(0) == 1;
    static int round = 0;
    double perRecord = 0;
    for (auto _ : state) {
        const std::string prefix = "mem" + std::to_string(round++) + "-";
        const size_t before = heapInUse();
        for (int i = 0; i < records; ++i) {
            std::shared_ptr<Slot> rec = players.GetSlot("KZ4", prefix + std::to_string(i));
            if (withToken) {
                SlotLock held = LockSlot(std::move(rec));
                game::dbo::Set(held.Rec->Token, "0123456789abcdefghijklmnop");
            }
        }
        const size_t after = heapInUse();
        perRecord = static_cast<double>(after - before) / records;
        state.PauseTiming();
        for (int i = 0; i < records; ++i) {
            players.ResetSlot("KZ4", prefix + std::to_string(i));
        }
        expireSweep(players.Inner(), players.Inner().nowUnix() + 100000);
        state.ResumeTiming();
    }
    state.counters["bytes_per_record"] = perRecord;
}

BENCHMARK(BM_LiveRecordMemory)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// Logins while the expiry sweep drops state.range(0) idle records: each login's fetch (which
// creates the record) and token write is timed, at state.range(1) logins a second (0: as fast as
// one thread can), while the sweep runs on another thread; at least state.range(2) logins. Reports
// the logins' p50, p99 and longest wait in microseconds and the sweep's duration.
void BM_LoginDuringSweep(benchmark::State& state) {
    const int idle = static_cast<int>(state.range(0));
    const int64_t perSecond = state.range(1);
    const int64_t minLogins = state.range(2);  // the same load without a sweep, for comparison
    static int round = 0;
    std::vector<double> waitsUs;
    double sweepMs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        benchClock.store(&longAgo);
        const std::string prefix = "idle" + std::to_string(round++) + "-";
        for (int i = 0; i < idle; ++i) {
            players.GetSlot("KZ4", prefix + std::to_string(i));
        }
        const std::string loginPrefix = "login" + std::to_string(round) + "-";
        benchClock.store(&sweepNow);  // logins are fresh: the sweep keeps them
        state.ResumeTiming();
        std::atomic<bool> done{false};
        const auto sweepStart = std::chrono::steady_clock::now();
        std::thread sweeper([&] {
            expireSweep(players.Inner(), sweepAt);
            done = true;
        });
        auto next = std::chrono::steady_clock::now();
        for (int n = 0; !done.load() || n < minLogins; ++n) {
            if (perSecond > 0) {
                next += std::chrono::nanoseconds(1'000'000'000 / perSecond);
                std::this_thread::sleep_until(next);
            }
            const auto t0 = std::chrono::steady_clock::now();
            {
                SlotLock held = LockSlot(players.GetSlot("KZ4", loginPrefix + std::to_string(n)));
                game::dbo::Set(held.Rec->Token, "0123456789abcdefghijklmnop");
            }
            waitsUs.push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                    .count());
        }
        sweeper.join();
        sweepMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sweepStart)
                .count();
    }
    std::sort(waitsUs.begin(), waitsUs.end());
    auto at = [&](double q) {
        return waitsUs.empty() ? 0.0 : waitsUs[static_cast<size_t>(q * (waitsUs.size() - 1))];
    };
    state.counters["logins"] = static_cast<double>(waitsUs.size());
    state.counters["p50_us"] = at(0.5);
    state.counters["p99_us"] = at(0.99);
    state.counters["max_us"] = waitsUs.empty() ? 0.0 : waitsUs.back();
    state.counters["over_5ms"] = static_cast<double>(
        waitsUs.end() - std::lower_bound(waitsUs.begin(), waitsUs.end(), 5000.0));
    state.counters["sweep_ms"] = sweepMs;
}

BENCHMARK(BM_LoginDuringSweep)
    ->Args({1000000, 15000, 0})
    ->Args({1000000, 0, 0})
    ->Args({0, 0, 900000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace game::logic
