#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include <pcg_random.hpp>

namespace slots::random {

// One stream: an independent generator with its own lock. Neither copyable nor movable.
struct RandItem {
    pcg64 Random;
    std::mutex imu;  // held for the whole of one draw
    std::mutex fmu;  // a second lock of the stream; no operation takes it
};

// A uniform integer in [0, n) from item's generator, drawn under its imu. Throws
// std::invalid_argument for n < 1, drawing nothing.
int64_t Intn(RandItem& item, int64_t n);

// A new stream seeded from the clock and the divisor i (i >= 1): the wall clock in nanoseconds
// divided by i seeds a temporary generator, whose first output seeds the stream. Returns the stream
// and i + 1.
std::pair<std::unique_ptr<RandItem>, int64_t> randValue(int64_t i);

// The fallback generator: PCG XSL RR 128/64 with a fixed seed, so its sequence is the same after
// every start. Not locked; see Streams::FallbackIntn.
// GCC's 128-bit integer; __extension__ marks the use as deliberate under -Wpedantic.
__extension__ using Uint128 = unsigned __int128;

struct Pcg128 {
    Uint128 State = (static_cast<Uint128>(1) << 64) | 1;  // high half 1, low half 1
};

// The next 64-bit output: advance the state, then rotate high ^ low right by high >> 58.
uint64_t Next(Pcg128& g);

// A draw in [0, n), n >= 1: a mask for powers of two, otherwise rejection above the largest
// multiple of n.
uint64_t Bounded(Pcg128& g, uint64_t n);

// Throws std::invalid_argument for a draw's bound n < 1.
void CheckBound(int64_t n);

}  // namespace slots::random
