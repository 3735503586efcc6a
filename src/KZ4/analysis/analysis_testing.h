#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "src/KZ4/config/axis.h"

// Reel configurations the analysis, the engine and the tools' tests share.
namespace kz4::analysis::testing {

using kz4::config::AxisConfig;
using kz4::config::AxisWeight;

inline AxisWeight set(std::vector<std::vector<int64_t>> reel,
                      std::vector<std::vector<int64_t>> weights) {
    return kz4::config::newAxisWeight(std::move(reel), std::move(weights), 3);
}

// A small configuration (five or six stops per column) that meets every rule of the evaluation:
// ways runs of 3, 4 and 5 columns, the wild inside and outside winning runs (and, in set 3, in
// column 0, where its own run pays nothing), scatter runs, the fu prize by a fu run and by a lone
// fu in columns 0 and 4, stops of weight 0 and of unequal weights.
inline AxisConfig fixture() {
    AxisConfig cfg;
    cfg.Reels.push_back(set(
        {{13, 1, 7, 3, 5},
         {1, 12, 13, 3, 7},
         {3, 1, 13, 7, 12, 2},
         {7, 3, 12, 1, 5},
         {1, 7, 3, 13, 12}},
        {{1, 1, 3, 2, 2}, {1, 1, 1, 4, 2}, {2, 2, 1, 1, 1, 3}, {1, 1, 1, 1, 0}, {1, 1, 2, 1, 1}}));
    cfg.Reels.push_back(set(
        {{7, 1, 13, 3, 7}, {7, 12, 3, 1, 2}, {3, 7, 1, 13, 12}, {7, 2, 12, 1, 3}, {7, 3, 1, 5, 2}},
        {{2, 1, 1, 3, 1}, {1, 1, 2, 3, 1}, {1, 2, 2, 1, 1}, {1, 2, 1, 1, 1}, {1, 3, 1, 1, 1}}));
    cfg.Reels.push_back(set(
        {{9, 7, 1, 13, 2}, {12, 9, 3, 1, 7}, {9, 1, 12, 7, 13}, {9, 12, 7, 2, 3}, {2, 9, 12, 7, 1}},
        {{3, 1, 2, 1, 2}, {1, 2, 2, 2, 1}, {2, 2, 1, 1, 1}, {1, 1, 2, 1, 2}, {1, 1, 1, 2, 1}}));
    cfg.Reels.push_back(
        set({{12, 7, 1, 13, 4},
             {4, 12, 7, 1, 3},
             {12, 4, 1, 7, 13},
             {4, 7, 12, 1, 2},
             {7, 4, 1, 12, 3}},
            {{1, 2, 2, 1, 2}, {2, 1, 1, 2, 1}, {1, 2, 2, 1, 1}, {2, 1, 1, 1, 1}, {1, 1, 2, 1, 1}}));
    cfg.Reels.push_back(set(
        {{11, 7, 13, 1, 6},
         {6, 11, 12, 7, 13},
         {11, 6, 7, 13, 1},
         {12, 11, 6, 7, 1},
         {7, 6, 11, 1, 12}},
        {{1, 1, 1, 20, 20}, {1, 2, 1, 1, 1}, {2, 1, 2, 1, 1}, {1, 2, 1, 1, 1}, {2, 1, 1, 1, 1}}));
    cfg.Reels.push_back(set(
        {{7, 7, 2, 13, 8},
         {8, 12, 7, 2, 13},
         {7, 8, 12, 2, 13},
         {8, 7, 2, 12, 1},
         {7, 2, 8, 1, 12}},
        {{20, 1, 1, 1, 20}, {2, 1, 2, 1, 1}, {1, 2, 1, 1, 1}, {1, 1, 2, 1, 1}, {1, 2, 1, 1, 1}}));
    cfg.FreeGameMulPro = {{1, {{1, 3}, {2, 1}}},
                          {2, {{2, 2}, {3, 1}}},
                          {3, {{2, 1}, {4, 1}, {3, 2}}},
                          {4, {{3, 1}, {5, 1}}},
                          {5, {{5, 2}, {10, 1}, {2, 1}}}};
    cfg.FuMulPro = {{1, 2}, {5, 1}, {3, 1}};
    cfg.Weight = 1;
    return cfg;
}

// Calls visit(draws, prob) once for every stop combination of reels that can be drawn (stops of
// weight 0 are passed over): draws[c] is the column draw that stops column c there, prob the
// combination's probability.
template <class Visit>
void forEachStopCombination(const AxisWeight& reels, Visit&& visit) {
    std::array<int64_t, kz4::config::Columns> draws{};
    auto walk = [&](auto&& self, size_t c, double prob) -> void {
        if (c == kz4::config::Columns) {
            visit(std::as_const(draws), prob);
            return;
        }
        int64_t before = 0;
        for (int64_t w : reels.ReelWeight[c]) {
            if (w > 0) {
                draws[c] = before;
                self(self, c + 1,
                     prob * static_cast<double>(w) / static_cast<double>(reels.AllWeight[c]));
            }
            before += w;
        }
    };
    walk(walk, 0, 1.0);
}

// A shipped reel set (the 90% one unless named), read from the repository's config/kz4.
inline AxisConfig shippedReels(std::string_view name = "rtp_90.json") {
    const auto file = std::filesystem::path(__FILE__).parent_path() / "../../../config/kz4" / name;
    auto reels = kz4::config::ReadAxisConfig(file);
    if (!reels) {
        throw std::runtime_error(reels.Error());
    }
    return std::move(reels).Value();
}

}  // namespace kz4::analysis::testing
