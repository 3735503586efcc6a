/*
 * Holds the pay rows and free-spin counts as lookup tables, and derives from them a ceiling on the
 * ways wins of one window, which CheckAxisConfig uses to keep wins within 64 bits.
 */
#include "src/KZ4/config/paytable.h"

#include <algorithm>

#include "src/KZ4/config/shape.h"
#include "src/KZ4/method/config/config.h"

namespace kz4::config {

const std::unordered_map<std::string, std::vector<int64_t>> Score = {
    {"default", {5, 10, 50}},    {"number9", {5, 10, 100}},
    {"number10", {5, 15, 100}},  {"j", {10, 15, 100}},
    {"q", {10, 15, 100}},        {"k", {10, 20, 200}},
    {"a", {10, 30, 200}},        {"fu", {15, 35, 300}},
    {"tortoise", {20, 50, 300}}, {"carp", {30, 100, 800}},
    {"lion", {35, 100, 800}},    {"phoenix", {50, 100, 1000}},
    {"scatter", {5, 10, 50}},    {"special", {2, 5, 10, 15, 20, 50}},
};

const std::unordered_map<int64_t, int64_t> FreeGameSpinCount = {
    {1, 25}, {2, 20}, {3, 15}, {4, 13}, {5, 10},
};

int64_t FreeSpinsFor(int64_t choice) {
    auto it = FreeGameSpinCount.find(choice);
    return it == FreeGameSpinCount.end() ? 0 : it->second;
}

int64_t MostWaysPay() {
    namespace symbols = kz4::method::config;
    int64_t mostWays = 1;
    for (size_t c = 0; c < Columns; ++c) {
        // With 3 rows and 5 columns this ends at 3^5 = 243 ways.
        mostWays *= Rows;
    }
    int64_t total = 0;
    for (int64_t id = symbols::MinCard; id <= symbols::MaxCard; ++id) {
        const auto name = symbols::SymbolName(id);
        auto it = Score.find(name ? std::string(*name) : "default");
        if (it == Score.end()) {
            continue;
        }
        // The row's largest entry counts: a row peaking at 800 adds 800 * 243 = 194400.
        int64_t pay = *std::max_element(it->second.begin(), it->second.end());
        if (id == symbols::ScatterCard) {
            pay *= symbols::ScatterFactor;
        }
        // Each symbol counts as if it filled every cell, so the total is a ceiling.
        total += pay * mostWays;
    }
    return total;
}

}  // namespace kz4::config
