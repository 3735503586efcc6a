#include <benchmark/benchmark.h>

#include "lib/game/dbo/dbo.h"
#include "lib/game/logic/slot_registry.h"
#include "lib/slots/random/random.h"
#include "src/KZ4/method/handle/spin_engine.h"
#include "src/KZ4/method/handle/win_eval.h"

namespace kz4::method::handle {
namespace {

// A reel configuration with strips long enough to give varied windows: symbols 1 to 13 in a
// shuffled order, the wild kept out of column 0.
kz4::config::AxisConfig benchConfig() {
    kz4::config::AxisConfig cfg;
    for (int set = 0; set < 6; ++set) {
        std::vector<std::vector<int64_t>> reel(5), weight(5);
        for (int c = 0; c < 5; ++c) {
            for (int p = 0; p < 40; ++p) {
                int64_t sym = 1 + (p * 7 + c * 3 + set) % 13;
                if (c == 0 && sym == 12) {
                    sym = 1;
                }
                reel[c].push_back(sym);
                weight[c].push_back(1 + (p % 3));
            }
        }
        cfg.Reels.push_back(kz4::config::newAxisWeight(reel, weight, 3));
    }
    for (int k = 1; k <= 5; ++k) {
        cfg.FreeGameMulPro[k] = {{2, 5}, {3, 3}, {5, 1}};
    }
    cfg.FuMulPro = {{1, 5}, {2, 3}, {5, 1}};
    cfg.Weight = 1;
    return cfg;
}

void BM_GetWinCards(benchmark::State& state) {
    const auto cfg = benchConfig();
    const bool free = state.range(0) != 0;
    std::vector<Window> windows;
    for (int i = 0; i < 64; ++i) {
        Window w(5);
        for (size_t c = 0; c < 5; ++c) {
            w[c] = kz4::config::Randmon(cfg.Reels[0], c, (i * 13 + static_cast<int>(c) * 7) % 80);
        }
        windows.push_back(w);
    }
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(getWinCards(cfg, windows[i++ % windows.size()], free));
    }
}

BENCHMARK(BM_GetWinCards)->Arg(0)->Arg(1);

// One whole spin as the spin request makes it: load the stored record from JSON, draw from the
// named streams, score, and write the record and the screen list back as JSON.
void BM_SpinLogicRealAxis(benchmark::State& state) {
    const kz4::config::ReelSet reels = kz4::config::MakeReelSet(benchConfig());
    GameRandom random;
    game::logic::Registry players;
    auto rec = players.New("KZ4", "bench");
    spin::SpinLogicReq in;
    in.set_bet(2);
    in.set_randomtype(2);
    for (auto _ : state) {
        auto ret = SpinLogicRealAxis(*rec, in, reels,
                                     StreamDraws(random, in.ops(), in.istest(), in.randomtype()));
        game::dbo::Set(rec->Data, ret->data());
        benchmark::DoNotOptimize(ret);
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_SpinLogicRealAxis);

}  // namespace
}  // namespace kz4::method::handle
