#include <benchmark/benchmark.h>

#include "src/KZ4/json/json_testing.h"
#include "src/KZ4/json/marshal.h"
#include "src/KZ4/json/unmarshal.h"

namespace kz4::json {
namespace {

// The example screen with a total that needs decimals, as free-spin totals often do.
ImagesItem screen() {
    ImagesItem item = kz4::json::testing::ExampleScreen();
    item.TotalWinGold = 120.75;
    return item;
}

// The writes of one base spin: the record and the one-screen list.
void BM_WriteSpinRecord(benchmark::State& state) {
    CustomData data;
    data.Sstw = 120.75;
    Images images;
    images.Si = std::vector<std::optional<ImagesItem>>{screen()};
    for (auto _ : state) {
        std::string record = MarshalJSON(data);
        std::string list = MarshalJSON(images);
        benchmark::DoNotOptimize(record);
        benchmark::DoNotOptimize(list);
    }
}

BENCHMARK(BM_WriteSpinRecord);

// Reading a record that carries one queued trigger screen, as a free-game spin does.
void BM_ReadSpinRecord(benchmark::State& state) {
    CustomData data;
    data.Tw = 361.5;
    data.Fsci = 2;
    data.SpinImage = std::vector<std::optional<ImagesItem>>{screen()};
    data.ScatterNum = 1;
    std::string text = MarshalJSON(data);
    for (auto _ : state) {
        CustomData got;
        std::string err = UnmarshalJSON(text, got);
        benchmark::DoNotOptimize(got);
        benchmark::DoNotOptimize(err);
    }
}

BENCHMARK(BM_ReadSpinRecord);

// Read, change, write: what a spin does with the stored record.
void BM_ReadWriteSpinRecord(benchmark::State& state) {
    CustomData data;
    data.Tw = 361.5;
    data.Fsci = 2;
    data.SpinImage = std::vector<std::optional<ImagesItem>>{screen()};
    std::string text = MarshalJSON(data);
    for (auto _ : state) {
        CustomData got;
        std::string err = UnmarshalJSON(text, got);
        got.Sstw = 40.5;
        std::string out = MarshalJSON(got);
        benchmark::DoNotOptimize(err);
        benchmark::DoNotOptimize(out);
    }
}

BENCHMARK(BM_ReadWriteSpinRecord);

}  // namespace
}  // namespace kz4::json
