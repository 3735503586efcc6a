#pragma once

#include <atomic>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "lib/game/dbo/dbo.h"
#include "lib/game/logic/slot_registry.h"
#include "lib/qel-server-core/core/flog/flog.h"
#include "lib/utils/utils.h"
#include "src/KZ4/method/spin.h"

namespace kz4::method::testing {

// A logged-in player with a record of its own: a fresh user id per call, so tests never share one.
struct Player {
    std::string Uid;
    std::string Token = "t0k3n";
    std::shared_ptr<game::logic::Slot> Rec;

    utils::Header Headers(const std::string& gt = "KZ4") const {
        utils::Header h;
        h.Fields = {{"uid", Uid}, {"gt", gt}, {"token", Token}};
        return h;
    }
};

// The records of the test program's players: one registry, as one server has.
inline game::logic::Registry& Players() {
    static game::logic::Registry players;
    return players;
}

// The test program's random sources, as one server's.
inline handle::GameRandom& Random() {
    static handle::GameRandom random;
    return random;
}

// The spin route's context on reels for the test program's players.
inline SpinContext Game(const config::ReelSet& reels, const SpinHook* hook = nullptr) {
    return SpinContext{
        .Players = Players(), .Random = Random(), .Reels = reels, .Hook = hook, .Counts = nullptr};
}

inline Player NewPlayer() {
    static std::atomic<int64_t> next{700000};
    Player p;
    p.Uid = std::to_string(++next);
    p.Rec = Players().GetNewSlot("KZ4", p.Uid);
    game::dbo::Set(p.Rec->Token, p.Token);
    return p;
}

// Console logging at debug level to standard output, so tests can capture log lines.
inline void InitTestLogger() {
    static bool done = [] {
        core::core_conf::LogConfig cfg;
        cfg.Stdout = "stdout";
        cfg.Level = "debug";
        core::flog::InitLoggerWithConfig(cfg);
        return true;
    }();
    (void)done;
}

}  // namespace kz4::method::testing
