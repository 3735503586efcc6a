#include <benchmark/benchmark.h>

#include "src/KZ4/json/marshal.h"
#include "src/KZ4/json/unmarshal.h"

namespace kz4::json {
namespace {

ImagesItem screen() {
    ImagesItem item;
    item.Cards = std::vector<IntList>{std::vector<int64_t>{3, 12, 5}, std::vector<int64_t>{3, 3, 1},
                                      std::vector<int64_t>{4, 3, 2}, std::vector<int64_t>{6, 6, 6},
                                      std::vector<int64_t>{1, 1, 1}};
    item.WinGold = 120;
    item.WinCards = std::vector<IntList>{std::vector<int64_t>{0, 0}, std::vector<int64_t>{0, 1},
                                         std::vector<int64_t>{1, 0}, std::vector<int64_t>{1, 1},
                                         std::vector<int64_t>{2, 1}};
    item.Mul = 40;
    item.FinalMul = 40;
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
