/*
 * Feeds random streams to outside test batteries as raw bytes and to the report's own tests as
 * bounded draws. WriteRawStream and TestStream both check the name first, then bind one closure to
 * a new fallback generator or to a newly made default set, so the loops after that are the same
 * for either kind. TestStream sorts its draws into cells for the chi-square test and keeps them in
 * order for the serial correlation. TestServedStreams runs it once per column and once for the
 * fallback.
 */
#include "tools/math/rng.h"

#include <algorithm>
#include <array>
#include <functional>
#include <stdexcept>

#include "lib/slots/random/random.h"
#include "lib/slots/random/random_item.h"
#include "lib/slots/random/random_ops.h"

namespace tools::math {

namespace {

namespace rnd = slots::random;

// A default set made as the server makes it at start.
rnd::RandomOps newDefaultSet() {
    rnd::RandomOps ops;
    rnd::Init(ops, std::vector<std::string>(rnd::DefaultStreamNames.begin(),
                                            rnd::DefaultStreamNames.end()));
    return ops;
}

void checkStream(std::string_view stream) {
    const auto names = RngStreamNames();
    if (std::find(names.begin(), names.end(), stream) == names.end()) {
        throw std::runtime_error("unknown stream " + std::string(stream) +
                                 " (fallback or one of the default set's names, RealAxisCol1...)");
    }
}

}  // namespace

std::vector<std::string> RngStreamNames() {
    std::vector<std::string> names(rnd::DefaultStreamNames.begin(), rnd::DefaultStreamNames.end());
    names.emplace_back(FallbackStream);
    return names;
}

bool WriteRawStream(std::string_view stream, uint64_t bytes, std::FILE* out) {
    // Checked before the map lookup below, whose at would otherwise report an unknown name as
    // std::out_of_range instead of std::runtime_error.
    checkStream(stream);
    rnd::Pcg128 fallback;
    rnd::RandomOps ops;
    std::function<uint64_t()> next;
    if (stream == FallbackStream) {
        next = [&fallback] { return rnd::Next(fallback); };
    } else {
        ops = newDefaultSet();
        // The closure keeps a reference into ops, so ops is declared outside this branch and has
        // to outlive next.
        rnd::RandItem& item = *ops.RandomMap.at(std::string(stream));
        next = [&item] {
            std::lock_guard lock(item.imu);
            return static_cast<uint64_t>(item.Random());
        };
    }
    std::array<unsigned char, 1 << 16> buf{};
    uint64_t left = bytes;
    while (bytes == 0 || left > 0) {
        size_t fill = 0;
        // Whole words are drawn until the request is covered, and the surplus is cut off below.
        // For 20 bytes, three words fill 24 and the last 4 are dropped. The buffer size is a
        // multiple of 8, so no word is split between two buffers.
        while (fill < buf.size() && (bytes == 0 || fill < left)) {
            uint64_t v = next();
            for (int b = 0; b < 8 && fill < buf.size(); ++b) {
                buf[fill++] = static_cast<unsigned char>(v);
                v >>= 8;
            }
        }
        if (bytes != 0) {
            fill = static_cast<size_t>(std::min<uint64_t>(fill, left));
            left -= fill;
        }
        if (std::fwrite(buf.data(), 1, fill, out) != fill) {
            return false;
        }
    }
    // Flushing here lets an error on bytes still held by stdio reach the return value.
    return std::fflush(out) == 0;
}

RngTest TestStream(std::string_view stream, int64_t bound, uint64_t draws) {
    checkStream(stream);
    if (bound < 1) {
        throw std::runtime_error("a draw needs a bound of at least 1");
    }
    rnd::Pcg128 fallback;
    rnd::RandomOps ops;
    std::function<int64_t()> draw;
    if (stream == FallbackStream) {
        draw = [&] {
            return static_cast<int64_t>(rnd::Bounded(fallback, static_cast<uint64_t>(bound)));
        };
    } else {
        ops = newDefaultSet();
        draw = [&] { return rnd::Intn(ops, bound, stream); };
    }
    // Large bounds are grouped into equal ranges of values; cell i holds [floor(i B / K),
    // floor((i + 1) B / K)).
    __extension__ using uint128 = unsigned __int128;
    const auto b = static_cast<uint64_t>(bound);
    const uint64_t cells = std::min<uint64_t>(b, 65536);
    std::vector<uint64_t> counts(cells, 0);
    std::vector<double> values;
    values.reserve(draws);
    for (uint64_t i = 0; i < draws; ++i) {
        const auto v = static_cast<uint64_t>(draw());
        // The product is taken in 128 bits because v * 65536 overflows 64 bits once v reaches
        // 2^48.
        ++counts[static_cast<size_t>((static_cast<uint128>(v) * cells) / b)];
        values.push_back(static_cast<double>(v) / static_cast<double>(b));
    }
    std::vector<double> prob(cells);
    for (uint64_t i = 0; i < cells; ++i) {
        // The values v with floor(v K / B) = i are those from ceil(i B / K) on.
        auto firstOf = [&](uint64_t cell) {
            return static_cast<uint64_t>((static_cast<uint128>(cell) * b + cells - 1) / cells);
        };
        // Cells can hold unequal numbers of values, so each gets its exact share. With b = 100000
        // and 65536 cells, cells 0, 1 and 2 start at 0, 2 and 4 and cell 3 at 5, giving them 2, 2
        // and 1 values.
        prob[i] = static_cast<double>(firstOf(i + 1) - firstOf(i)) / static_cast<double>(b);
    }
    RngTest t;
    t.Stream = std::string(stream);
    t.Bound = bound;
    t.Draws = draws;
    t.Uniform = ChiSquareTest(counts, prob);
    t.Serial = SerialCorrelationTest(values);
    return t;
}

std::vector<RngTest> TestServedStreams(const kz4::config::AxisConfig& cfg, uint64_t draws) {
    std::vector<RngTest> tests;
    // Without five column totals the result is empty, not an error; a total below 1 still throws
    // from TestStream.
    if (cfg.Reels.empty() || cfg.Reels[0].AllWeight.size() < 5) {
        return tests;
    }
    const std::vector<int64_t>& totals = cfg.Reels[0].AllWeight;
    for (size_t c = 0; c < 5; ++c) {
        tests.push_back(TestStream("RealAxisCol" + std::to_string(c + 1), totals[c], draws));
    }
    tests.push_back(TestStream(FallbackStream, totals[0], draws));
    return tests;
}

}  // namespace tools::math
