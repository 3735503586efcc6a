#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <malloc.h>

#include "lib/game/dbo/dbo.h"
#include "lib/game/logic/internal.h"
#include "lib/game/logic/slot_registry.h"

namespace game::logic {
namespace {

constexpr int liveKeys = 10000;

const std::vector<std::string>& uids() {
    static const std::vector<std::string> all = [] {
        std::vector<std::string> out;
        for (int i = 0; i < liveKeys; ++i) {
            out.push_back(std::to_string(200001 + i));
            GetSlot("KZ4", out.back());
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
        benchmark::DoNotOptimize(GetSlot("KZ4", keys[i % keys.size()]));
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_GetSlotExisting)->Threads(1)->Threads(2)->UseRealTime();

size_t heapInUse() {
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;  // small blocks plus mmap-ed ones (the maps' bucket arrays)
}

// Heap growth per live record: the record, its field texts and its entries in slotMap and
// slotMapExp. state.range(0) == 1 also gives every record a 26-character login token.
void BM_LiveRecordMemory(benchmark::State& state) {
    constexpr int records = 100000;
    const bool withToken = state.range(0) == 1;
    static int round = 0;
    double perRecord = 0;
    for (auto _ : state) {
        const std::string prefix = "mem" + std::to_string(round++) + "-";
        const size_t before = heapInUse();
        for (int i = 0; i < records; ++i) {
            std::shared_ptr<Slot> rec = GetSlot("KZ4", prefix + std::to_string(i));
            if (withToken) {
                SlotLock held = LockSlot(std::move(rec));
                game::dbo::Set(held.Rec->Token, "0123456789abcdefghijklmnop");
            }
        }
        const size_t after = heapInUse();
        perRecord = static_cast<double>(after - before) / records;
        state.PauseTiming();
        for (int i = 0; i < records; ++i) {
            ResetSlot("KZ4", prefix + std::to_string(i));
        }
        expireSweep(nowUnix() + 100000);
        state.ResumeTiming();
    }
    state.counters["bytes_per_record"] = perRecord;
}

BENCHMARK(BM_LiveRecordMemory)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace game::logic
