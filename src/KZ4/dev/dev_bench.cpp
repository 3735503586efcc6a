// The spin operation with development controls off and on, in one run: off must cost what a
// spin cost before the controls existed (a null hook).
#include <string>

#include <benchmark/benchmark.h>

#include "lib/game/dbo/dbo.h"
#include "lib/game/logic/slot_registry.h"
#include "src/KZ4/analysis/analysis_testing.h"
#include "src/KZ4/config/axis.h"
#include "src/KZ4/dev/dev.h"
#include "src/KZ4/method/spin.h"

namespace {

const kz4::config::ReelSets& loadReels() {
    static const kz4::config::ReelSets sets{
        {kz4::config::MakeReelSet(kz4::analysis::testing::shippedReels(), "rtp_90.json")}};
    return sets;
}

// Spins for one player at a bet of 1, topping the balance up now and then so every spin is
// played. dev and seed set the controls for the run.
void spinLoop(benchmark::State& state, bool dev, int64_t seed, const std::string& uid) {
    const kz4::config::ReelSets& sets = loadReels();
    game::logic::Registry players;
    kz4::dev::Controls controls(players, sets, seed);
    const kz4::method::SpinHook hook = kz4::dev::SpinHookOf(controls);
    auto rec = players.GetNewSlot("KZ4", uid);
    {
        game::logic::SlotLock held = game::logic::LockSlot(rec);
        game::dbo::Set(rec->Token, "bench-token");
    }
    kz4::method::handle::GameRandom random;
    const kz4::method::SpinContext game{.Players = players,
                                        .Random = random,
                                        .Reels = sets.Default(),
                                        .Hook = dev ? &hook : nullptr,
                                        .Counts = nullptr};
    utils::Header header;
    header.Fields = {{"uid", uid}, {"gt", "KZ4"}, {"token", "bench-token"}};
    slot::SpinReq req;
    req.set_bet(1);
    int64_t n = 0;
    for (auto _ : state) {
        if ((++n & 1023) == 0) {
            game::logic::SlotLock held = game::logic::LockSlot(rec);
            game::dbo::Set(rec->Balance, 100000.0);
        }
        benchmark::DoNotOptimize(kz4::method::Spin(game, header, req));
    }
}

void BM_SpinDevOff(benchmark::State& state) {
    spinLoop(state, false, 0, "900001");
}

BENCHMARK(BM_SpinDevOff);

void BM_SpinDevOn(benchmark::State& state) {
    spinLoop(state, true, 0, "900002");
}

BENCHMARK(BM_SpinDevOn);

void BM_SpinDevOnSeeded(benchmark::State& state) {
    spinLoop(state, true, 42, "900003");
}

BENCHMARK(BM_SpinDevOnSeeded);

}  // namespace
