/*
 * Gathers latencies into a histogram and paid rounds into running sums, from which Quantile and
 * Interval later derive the reported figures. Neither keeps single samples, so memory stays fixed
 * however long a run lasts. Merge adds the fields up, so figures gathered apart can be combined in
 * any order before they are read. bucketOf and bucketRange are inverses and must change together.
 */
#include "tools/bot/stats.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace tools::bot {

namespace {

using H = LatencyHistogram;

// For v = 100, top is 6, shift is 1 and sub is 50 & 31 = 18, so the bucket is 64 + 0 + 18 = 82.
// bucketRange turns 82 back into low 100 and width 2.
int bucketOf(uint64_t v) {
    if (v < static_cast<uint64_t>(H::Linear)) {
        return static_cast<int>(v);
    }
    // v has its top bit at position top >= SubBits + 1; the SubBits bits below it pick the
    // sub-bucket of that power of two.
    const int top = 63 - std::countl_zero(v);
    const int shift = top - H::SubBits;
    const int sub = static_cast<int>((v >> shift) & ((1u << H::SubBits) - 1));
    return H::Linear + (top - H::SubBits - 1) * (1 << H::SubBits) + sub;
}

// The smallest value and the width of a bucket.
void bucketRange(int b, uint64_t& low, uint64_t& width) {
    if (b < H::Linear) {
        low = static_cast<uint64_t>(b);
        width = 1;
        return;
    }
    const int k = b - H::Linear;
    const int top = k / (1 << H::SubBits) + H::SubBits + 1;
    const int sub = k % (1 << H::SubBits);
    const int shift = top - H::SubBits;
    low = (uint64_t{1} << top) | (static_cast<uint64_t>(sub) << shift);
    width = uint64_t{1} << shift;
}

}  // namespace

void Record(LatencyHistogram& h, uint64_t micros) {
    h.Counts[static_cast<size_t>(bucketOf(micros))] += 1;
    h.Total += 1;
    h.Max = std::max(h.Max, micros);
}

void Merge(LatencyHistogram& h, const LatencyHistogram& other) {
    for (size_t i = 0; i < h.Counts.size(); ++i) {
        h.Counts[i] += other.Counts[i];
    }
    h.Total += other.Total;
    h.Max = std::max(h.Max, other.Max);
}

uint64_t Quantile(const LatencyHistogram& h, double q) {
    if (h.Total == 0) {
        return 0;
    }
    // At least 1, so that a tiny q still picks the smallest value and not an empty leading bucket.
    const auto rank =
        std::max<uint64_t>(1, static_cast<uint64_t>(std::ceil(q * static_cast<double>(h.Total))));
    if (rank >= h.Total) {
        return h.Max;
    }
    uint64_t seen = 0;
    for (size_t i = 0; i < h.Counts.size(); ++i) {
        seen += h.Counts[i];
        if (seen >= rank) {
            uint64_t low = 0;
            uint64_t width = 0;
            bucketRange(static_cast<int>(i), low, width);
            // The midpoint can lie above everything recorded: three values of 100 have the
            // midpoint 101, which is capped to 100.
            return std::min(h.Max, low + width / 2);
        }
    }
    return h.Max;
}

void AddRound(RtpEstimate& e, double stake, double returned) {
    e.Rounds += 1;
    e.Stake += stake;
    e.Return += returned;
    e.StakeSquare += stake * stake;
    e.ReturnSquare += returned * returned;
    e.Cross += stake * returned;
}

void Merge(RtpEstimate& e, const RtpEstimate& other) {
    e.Rounds += other.Rounds;
    e.Stake += other.Stake;
    e.Return += other.Return;
    e.StakeSquare += other.StakeSquare;
    e.ReturnSquare += other.ReturnSquare;
    e.Cross += other.Cross;
}

RtpInterval Interval(const RtpEstimate& e) {
    RtpInterval out;
    if (e.Stake <= 0) {
        out.HalfWidth = std::numeric_limits<double>::infinity();
        return out;
    }
    out.Rtp = e.Return / e.Stake;
    if (e.Rounds < 2) {
        out.HalfWidth = std::numeric_limits<double>::infinity();
        return out;
    }
    // Var(R) ≈ Σ(w − R·s)² / (n (n − 1) s̄²), the residuals' sum expanded into the running sums.
    const double n = static_cast<double>(e.Rounds);
    const double r = out.Rtp;
    // Rounding can push the expanded sum slightly below zero when the residuals vanish, and sqrt
    // would then give NaN. Stakes of 2 returning 1 and 3 give 10 - 2 × 8 + 8 = 2, hence a variance
    // of 2 / (2 × 1 × 4) = 0.25.
    const double residual = std::max(0.0, e.ReturnSquare - 2 * r * e.Cross + r * r * e.StakeSquare);
    const double meanStake = e.Stake / n;
    const double variance = residual / (n * (n - 1) * meanStake * meanStake);
    out.HalfWidth = 1.959963984540054 * std::sqrt(variance);
    return out;
}

}  // namespace tools::bot
