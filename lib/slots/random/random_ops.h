#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/slots/random/random_item.h"

namespace slots::random {

// One stream set: a default stream and named streams. Filled once by Init before anyone draws
// from it, read-only afterwards.
struct RandomOps {
    std::unique_ptr<RandItem> Def;
    std::unordered_map<std::string, std::unique_ptr<RandItem>> RandomMap;
};

// Fills an empty set: Def from divisor 1, then one stream per name with divisors 2, 3, ... in
// order (a repeated name keeps the later stream).
void Init(RandomOps& ops, const std::vector<std::string>& keys);

// A draw in [0, n) from the stream `name`, or from Def when the set holds no such name.
int64_t Intn(RandomOps& ops, int64_t n, std::string_view name);

}  // namespace slots::random
