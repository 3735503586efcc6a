#pragma once

#include <array>
#include <cstdint>

// Figures the bot gathers while it plays: request latencies and the return to player.
namespace tools::bot {

// A latency histogram in microseconds with a fixed footprint: exact below 64 µs, above that 32
// buckets per power of two, so a quantile is off by at most 1/32 of its value. The maximum is
// kept exactly.
struct LatencyHistogram {
    static constexpr int SubBits = 5;
    static constexpr int Linear = 2 << SubBits;  // values below this have a bucket each
    static constexpr int Buckets = Linear + (64 - SubBits - 1) * (1 << SubBits);

    std::array<uint64_t, Buckets> Counts{};
    uint64_t Total = 0;
    uint64_t Max = 0;
};

void Record(LatencyHistogram& h, uint64_t micros);

// Adds other's counts to h.
void Merge(LatencyHistogram& h, const LatencyHistogram& other);

// The q-quantile (0 < q <= 1) in microseconds: the midpoint of the bucket holding the
// ceil(q × Total)-th smallest value, never above Max; Max itself for the largest; 0 when
// empty.
uint64_t Quantile(const LatencyHistogram& h, double q);

// The return to player of paid spins, estimated from rounds: one round is a paid spin's stake
// and everything it returned, the free games it triggered included.
struct RtpEstimate {
    uint64_t Rounds = 0;
    double Stake = 0;         // Σ s
    double Return = 0;        // Σ w
    double StakeSquare = 0;   // Σ s²
    double ReturnSquare = 0;  // Σ w²
    double Cross = 0;         // Σ s·w
};

void AddRound(RtpEstimate& e, double stake, double returned);

void Merge(RtpEstimate& e, const RtpEstimate& other);

// Σw / Σs with the half-width of its 95% interval (ratio estimator, normal approximation).
struct RtpInterval {
    double Rtp = 0;
    double HalfWidth = 0;  // infinite with fewer than two rounds
};

RtpInterval Interval(const RtpEstimate& e);

}  // namespace tools::bot
