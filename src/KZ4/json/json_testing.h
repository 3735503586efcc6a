#pragma once

#include "src/KZ4/json/json.h"

namespace kz4::json::testing {

// The screen of a base spin that won 40 pay units at stake 3: "j" over three columns with the
// wild at (0,1).
inline ImagesItem ExampleScreen() {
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
    item.TotalWinGold = 120;
    return item;
}

}  // namespace kz4::json::testing
