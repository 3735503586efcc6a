#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

// The paytable and the built-in free-spin table: fixed, built before main runs, read-only.
namespace kz4::config {

// Pay units in one total bet: a credited amount is pay units times the bet divided by this.
inline constexpr int64_t BaseBet = 30;

// Paytable: symbol name -> pay units per way for a run over 3, 4 and 5 columns ("special" has six
// entries). "default" serves symbols without a name; there is no row for the wild "allMatch".
extern const std::unordered_map<std::string, std::vector<int64_t>> Score;

// Built-in free-game choice -> number of free spins (1:25, 2:20, 3:15, 4:13, 5:10).
extern const std::unordered_map<int64_t, int64_t> FreeGameSpinCount;

// Free spins for a free-game choice; 0 for a choice outside the table.
int64_t FreeSpinsFor(int64_t choice);

// Pay units of the ways wins of one window, at most: every symbol paying its highest row over
// the most ways a window has (Rows cells in each of Columns columns).
int64_t MostWaysPay();

}  // namespace kz4::config
