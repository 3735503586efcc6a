#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <random>
#include <vector>

#include "src/KZ4/config/axis.h"
#include "src/KZ4/json/json.h"

namespace kz4::method::handle {

// A window: columns leftmost first, each a list of symbol ids top row first.
using Window = std::vector<std::vector<int64_t>>;

// A uniform draw in [0, bound). Production code draws from randPro; tests pass scripted draws.
using ProDraw = std::function<int64_t(int64_t bound)>;

// randPro: the generator of the fu prize and wild multiplier draws, seeded from the clock in
// nanoseconds when it is made. Its draws are made one at a time, so concurrent spins never use it
// at the same moment.
class RandPro {
public:
    RandPro();

    // A uniform draw in [0, bound), bound >= 1.
    int64_t Intn(int64_t bound);

private:
    std::mutex mu_;
    std::mt19937_64 gen_;  // under mu_
};

// One key of pro drawn by weight (one draw): walking the table in its own order with a running
// sum, the first key whose sum is at least the draw r in [0, total) wins, else the last key
// walked. Kept on purpose: "at least" gives the key walked first one value of r more than its
// weight and the key walked last one fewer. Throws std::runtime_error when the weights sum below 1.
int64_t getRandRangeKey(const kz4::config::WeightTable& pro, const ProDraw& draw);

// The paytable row of a symbol id (entry k pays a run over k + 3 columns, per way), or null when
// its runs pay nothing: the wild, and ids outside the symbol range. Ids without a name of their
// own use the "default" row.
const std::vector<int64_t>* PayRow(int64_t symbol);

// Scores a window: ways wins from the leftmost column, the scatter trigger and, when `free`, the fu
// prize (at most one draw with `draw`, from FuMulPro of cfg; a base-game window may pass none).
// Amounts are pay units: WinGold, TotalWinGold, Mul and FinalMul all hold the total; WinCards lists
// each winning symbol's positions as [column, row] pairs, [] when nothing won.
json::ImagesItem getWinCards(const kz4::config::AxisConfig& cfg,
                             const Window& cards,
                             bool free,
                             const ProDraw& draw = {});

// getWinCards on a window the caller no longer needs: its columns move into the screen's Cards
// instead of being copied.
json::ImagesItem scoreWindow(const kz4::config::AxisConfig& cfg,
                             Window cards,
                             bool free,
                             const ProDraw& draw = {});

}  // namespace kz4::method::handle
