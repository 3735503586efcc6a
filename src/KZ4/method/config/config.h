#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace kz4::method::config {

// Symbol ids with a role of their own in the evaluation.
inline constexpr int64_t FuCard = 7;        // "fu": ordinary pay, plus the fu prize in free spins
inline constexpr int64_t WildCard = 12;     // "allMatch": stands for every symbol but the scatter
inline constexpr int64_t ScatterCard = 13;  // "scatter": never substituted; its win is a trigger

// The scatter's paytable value is multiplied by this.
inline constexpr int64_t ScatterFactor = 25;

// Lowest and highest symbol id a reel may hold.
inline constexpr int64_t MinCard = 1;
inline constexpr int64_t MaxCard = 13;

// Symbol id -> name (1 "number9" ... 13 "scatter"); the paytable is keyed by these names.
// Built before main runs, read-only afterwards.
extern const std::unordered_map<int64_t, std::string_view> IndexMap;

// The name of symbol id, or nullopt for an id outside 1 to 13. Same content as IndexMap, without
// hashing.
std::optional<std::string_view> SymbolName(int64_t id);

}  // namespace kz4::method::config
