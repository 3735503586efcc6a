#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "src/KZ4/config/axis.h"
#include "tools/math/stats.h"

// The random streams the server draws from, for external test batteries and the report's own
// tests. A stream is one of the default set's named streams, made as the server makes the set at
// start (clock-seeded), or "fallback", the fixed-seed generator in the state it has after start.
namespace tools::math {

// The stream name of the fallback generator.
inline constexpr std::string_view FallbackStream = "fallback";

// The names a stream may be given: the default set's ten streams and "fallback".
std::vector<std::string> RngStreamNames();

// Writes bytes bytes (0: without end) of the stream's raw 64-bit outputs, little-endian, to out.
// Returns false when out stopped taking them. Throws std::runtime_error for an unknown stream.
bool WriteRawStream(std::string_view stream, uint64_t bytes, std::FILE* out);

// The report's tests of one stream: draws in [0, Bound) as the server makes them, their counts
// against a uniform spread (values grouped into at most 65536 equal ranges), and the serial
// correlation of successive draws.
struct RngTest {
    std::string Stream;
    int64_t Bound = 0;
    uint64_t Draws = 0;
    ChiSquare Uniform;
    SerialCorrelation Serial;
};

// Tests stream with draws draws of bound bound. Throws std::runtime_error for an unknown stream.
RngTest TestStream(std::string_view stream, int64_t bound, uint64_t draws);

// Tests the five column streams with the base set's column totals of cfg as bounds (the draws
// they serve), and the fallback generator with column 1's.
std::vector<RngTest> TestServedStreams(const kz4::config::AxisConfig& cfg, uint64_t draws);

}  // namespace tools::math
