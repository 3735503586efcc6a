/*
 * Turns symbol ids into names from one constant table, through a range-checked lookup or a map
 * filled from it during static initialization.
 */
#include "src/KZ4/method/config/config.h"

#include <array>

namespace kz4::method::config {

namespace {

// The position is the id: 7 gives "fu" and 13 gives "scatter".
constexpr std::array<std::string_view, MaxCard + 1> symbolNames = {
    "",   "number9",  "number10", "j",    "q",       "k",        "a",
    "fu", "tortoise", "carp",     "lion", "phoenix", "allMatch", "scatter",
};

std::unordered_map<int64_t, std::string_view> buildIndexMap() {
    std::unordered_map<int64_t, std::string_view> m;
    for (int64_t id = MinCard; id <= MaxCard; ++id) {
        m.emplace(id, symbolNames[id]);
    }
    return m;
}

}  // namespace

const std::unordered_map<int64_t, std::string_view> IndexMap = buildIndexMap();

std::optional<std::string_view> SymbolName(int64_t id) {
    // Without this check an id such as -1 would index outside the array.
    if (id < MinCard || id > MaxCard) {
        return std::nullopt;
    }
    return symbolNames[id];
}

}  // namespace kz4::method::config
