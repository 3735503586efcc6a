/*
 * Implements two kinds of generator: locked streams seeded from the clock, and an unlocked one
 * with a fixed start state whose sequence repeats. Both keep bounded draws even by redrawing
 * outputs that fall in the uneven tail of the range.
 */
#include "lib/slots/random/random_item.h"

#include <chrono>
#include <stdexcept>
#include <string>

namespace slots::random {

namespace {

constexpr Uint128 pcgMultiplier =
    (static_cast<Uint128>(2549297995355413924ULL) << 64) | 4865540595714422341ULL;
constexpr Uint128 pcgIncrement =
    (static_cast<Uint128>(6364136223846793005ULL) << 64) | 1442695040888963407ULL;

}  // namespace

void CheckBound(int64_t n) {
    if (n < 1) {
        throw std::invalid_argument("random draw with bound " + std::to_string(n) +
                                    ": the bound must be at least 1");
    }
}

int64_t Intn(RandItem& item, int64_t n) {
    CheckBound(n);
    std::lock_guard lock(item.imu);
    // pcg's bounded draw rejects the biased tail, so every value of [0, n) is equally likely.
    return static_cast<int64_t>(item.Random(static_cast<uint64_t>(n)));
}

std::pair<std::unique_ptr<RandItem>, int64_t> randValue(int64_t i) {
    const int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    // A different i keeps streams made at the same instant apart: a clock value of 1200 gives
    // 1200, 600 and 400 for i = 1, 2 and 3.
    pcg64 temp(static_cast<uint64_t>(nanos / i));
    const auto seed = static_cast<int64_t>(temp());
    auto item = std::make_unique<RandItem>();
    item->Random.seed(static_cast<uint64_t>(seed));
    return {std::move(item), i + 1};
}

uint64_t Next(Pcg128& g) {
    g.State = g.State * pcgMultiplier + pcgIncrement;
    const auto high = static_cast<uint64_t>(g.State >> 64);
    const auto low = static_cast<uint64_t>(g.State);
    const uint64_t x = high ^ low;
    const unsigned rot = static_cast<unsigned>(high >> 58);
    // rot is the top six bits, 0 to 63. For rot 0 the mask turns a left shift by 64, which is
    // undefined, into a shift by 0.
    return (x >> rot) | (x << ((64 - rot) & 63));
}

uint64_t Bounded(Pcg128& g, uint64_t n) {
    if ((n & (n - 1)) == 0) {
        return Next(g) & (n - 1);
    }
    constexpr uint64_t max = ~uint64_t{0};
    uint64_t v = Next(g);
    if (v > max - n) {
        // For n = 100, max % n is 15, so the last 16 outputs, from max - 15 to max, are redrawn.
        // Outputs up to max - n are sure to lie below the ceiling and skip this step.
        const uint64_t ceiling = max - max % n;
        while (v >= ceiling) {
            v = Next(g);
        }
    }
    return v % n;
}

}  // namespace slots::random
