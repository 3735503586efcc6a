#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "pb/slotLogic/spin_logic.pb.h"

#include "lib/game/logic/slot.h"
#include "lib/slots/random/random.h"
#include "src/KZ4/config/axis.h"
#include "src/KZ4/json/json.h"
#include "src/KZ4/method/handle/win_eval.h"

namespace kz4::method::handle {

// The draws one spin makes. Production uses the player's named streams and randPro; tests and
// tools pass their own.
struct SpinDraws {
    // A stop draw in [0, bound) from the stream `name` ("RealAxisCol1" ... "RealAxisCol5").
    std::function<int64_t(int64_t bound, std::string_view name)> Column;
    // A weighted-table draw in [0, bound) (fu prize, wild multiplier).
    ProDraw Pro;
};

// Whether set can be drawn: Columns columns, each with symbols and a total weight of at least 1.
bool UsableSet(const kz4::config::AxisWeight& set);

// Whether a wild stands at one of the screen's winning positions (positions outside the window
// are passed over).
bool WildInWin(const json::ImagesItem& screen);

// What one spin drew: enough to play the same outcome again (the draws) and to tell a person what
// came up (the stops and prizes).
struct SpinDrawn {
    // Filled by every spin.
    std::array<int64_t, kz4::config::Columns> Column{};  // each column's draw, in [0, AllWeight)
    int64_t ReelSet = 0;  // the configuration's set: 0 the base game, 1 to 5 a choice's free set
    int64_t WildMul = 0;  // the wild multiplier drawn, 0 without one
    // Filled by SpinLogicRealAxis only, for a caller that asks.
    std::vector<int64_t> Pro;                           // the weighted-table draws, in order
    std::array<int64_t, kz4::config::Columns> Stops{};  // each column's stop position
    int64_t FuPrize = 0;                                // the fu prize won, 0 without one
};

// What one spin changes, before it is stored anywhere. Amounts: Screen's gold fields and the
// record's Tw and Sstw are bet-scaled; Win and the record's TotalWin are credited (÷ 30).
struct SpinOutcome {
    json::ImagesItem Screen;    // the spin's one screen
    json::CustomData Record;    // the updated spin record
    int64_t FgCount = 0;        // free spins left after this spin
    int64_t Status = 0;         // free-game state after this spin
    bool FeatureEnded = false;  // the last free spin: the player's Select becomes -1
    double Mul = 0;             // Sstw / Bet, pay units after any multiplier; 0 for a bet of 0
    double Win = 0;             // Sstw / 30, the credited win
    SpinDrawn Drawn;
};

// Plays one spin on an in-memory state: cfg and idx are the reel configuration in use (the
// record's Idx becomes idx), record the stored spin record, fgCount and status the player's
// free-spin count and free-game state, bet the total stake, select the free reel set. Returns
// nullopt when the spin cannot be drawn: a reel set outside the list or with fewer than five
// usable columns, or an empty fu prize table (all found before any draw), or no multiplier table
// for the record's Fsci when a wild takes part in a free spin's win.
std::optional<SpinOutcome> PlaySpin(const kz4::config::AxisConfig& cfg,
                                    int64_t idx,
                                    json::CustomData record,
                                    int64_t fgCount,
                                    int64_t status,
                                    double bet,
                                    int64_t select,
                                    const SpinDraws& draws);

// The random sources of one server's spins: the stream sets of the players' operators, made with
// the default set and its named streams, and randPro. Start-up builds one before any request;
// every member is safe on any task.
class GameRandom {
public:
    GameRandom();
    GameRandom(const GameRandom&) = delete;
    GameRandom& operator=(const GameRandom&) = delete;

    slots::random::Streams& Streams() {
        return streams_;
    }

    RandPro& Pro() {
        return pro_;
    }

    // The default set's stream of each reel column, in order, found once: the spin of a player
    // without an operator (every player here) draws from them without a look-up.
    slots::random::RandItem& DefaultColumn(size_t column) {
        return *defaultColumns_.at(column);
    }

private:
    slots::random::Streams streams_;
    RandPro pro_;
    std::shared_ptr<slots::random::RandomOps> defaultSet_;  // keeps defaultColumns_ alive
    std::array<slots::random::RandItem*, kz4::config::Columns> defaultColumns_{};
};

// The production draws for a spin request from random: the streams of the player's stream set,
// chosen by ops, isTest and randomType (2 or 3 selects the named streams), and randPro. random
// must outlive the draws.
SpinDraws StreamDraws(GameRandom& random, std::string_view ops, bool isTest, int32_t randomType);

// Plays one spin for the player held in rec (locked by the caller) on the reel set reels: loads
// the stored record, chooses the set's configuration (weighted for a base spin, the record's Idx
// for a free spin), plays it with draws (StreamDraws, or the forced or seeded draws of the
// development controls) and tells what it drew in drawn, when given; sets the player's Select to
// -1 at the feature's last spin and Status to 1 when a choice is then pending, and returns the
// result for the caller to book. Returns nullopt, with no player field written, when the spin
// cannot be drawn.
std::optional<spin::SpinLogicRet> SpinLogicRealAxis(game::logic::Slot& rec,
                                                    const spin::SpinLogicReq& in,
                                                    const kz4::config::ReelSet& reels,
                                                    const SpinDraws& draws,
                                                    SpinDrawn* drawn = nullptr);

}  // namespace kz4::method::handle
