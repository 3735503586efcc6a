#include "lib/slots/random/random_ops.h"

namespace slots::random {

void Init(RandomOps& ops, const std::vector<std::string>& keys) {
    auto [def, next] = randValue(1);
    ops.Def = std::move(def);
    for (const std::string& key : keys) {
        auto [item, after] = randValue(next);
        ops.RandomMap[key] = std::move(item);
        next = after;
    }
}

int64_t Intn(RandomOps& ops, int64_t n, std::string_view name) {
    // The map is never written after Init, so the lookup needs no lock.
    auto it = ops.RandomMap.find(std::string(name));
    return Intn(it == ops.RandomMap.end() ? *ops.Def : *it->second, n);
}

}  // namespace slots::random
