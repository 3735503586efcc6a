#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <vector>

#include "src/KZ4/config/axis.h"

// A Monte Carlo run of the whole game cycle through the server's spin engine (PlaySpin): paid
// base spins at a bet of 1, and after each trigger the player's choices and the free spins they
// start, retriggers included. Amounts in bets.
namespace tools::math {

// How the player chooses: a fixed choice 1 to 5, or 0 for a uniform draw among 1 to 5 at every
// choice.
struct McOptions {
    uint64_t Spins = 0;    // paid base spins
    int64_t Policy = 1;    // 1..5, or 0 for random
    unsigned Threads = 1;  // one generator and one share of the spins per thread
    uint64_t Seed = 0;     // thread t draws from pcg64(Seed, t)
    // Skip the spin engine for base windows that cannot win, and score base windows without a
    // trigger from their stops' symbol counts (same draws, same outcome; only faster). Off plays
    // every spin through the engine.
    bool QuickReject = true;
    // Also count, per paid spin, its win sizes and, per reel set and column, the stops drawn
    // (McResult's distributions and Stops).
    bool Detail = false;
    // Checkpoints of the running totals (McResult::Trace), spaced evenly on a log scale of the
    // spins; 0 records none.
    size_t TracePoints = 0;
    // Paid spins finished so far, summed over the threads (read by a progress display); may be
    // null.
    std::atomic<uint64_t>* Done = nullptr;
};

// The running totals after Spins paid spins.
struct McTracePoint {
    uint64_t Spins = 0;
    double TotalWin = 0;  // bets

    double Rtp() const {
        return Spins == 0 ? 0 : TotalWin / static_cast<double>(Spins);
    }
};

// Sums of a run. The win of a paid spin is its own win plus the wins of every free spin of the
// features it started (retriggered features included): free spins are charged to the paid spin
// that began the chain, so the per-spin spread includes the feature's.
struct McResult {
    uint64_t Spins = 0;      // paid base spins
    uint64_t Hits = 0;       // paid spins with a win
    uint64_t Triggers = 0;   // paid spins that triggered free games
    uint64_t Features = 0;   // features played (triggers plus retriggers)
    uint64_t FreeSpins = 0;  // free spins played
    double TotalWin = 0;     // bets
    double SumSquares = 0;   // of the win per paid spin
    double BaseWin = 0;      // bets won by the paid spins themselves (trigger spins' scatter wins)
    double BaseSumSquares = 0;
    double FeatureWin = 0;  // bets won in free spins
    double MaxWin = 0;      // largest win of one paid spin with its features
    double Seconds = 0;     // wall time of the run
    // Filled when McOptions::TracePoints > 0: spins ascending, the last one the whole run.
    std::vector<McTracePoint> Trace;
    // Filled with McOptions::Detail. Pay units (30 to the bet) -> paid spins: the paid spin's own
    // win, and its win with the features it started; no win counts as 0.
    std::map<int64_t, uint64_t> BaseWins;
    std::map<int64_t, uint64_t> TotalWins;
    // Filled with McOptions::Detail: Stops[set][column][stop], the stops drawn per reel set.
    std::vector<std::vector<std::vector<uint64_t>>> Stops;

    double Rtp() const;
    double RtpHalfWidth() const;  // of the 95% confidence interval of Rtp
    double BaseRtp() const;       // the paid spins' own wins per paid spin
    double BaseRtpHalfWidth() const;
    double BaseStdDev() const;
    double StdDev() const;  // of the win per paid spin
    double HitFrequency() const;
    double TriggerFrequency() const;
    double AverageFeatureWin() const;  // free-spin wins per trigger, retriggers included
};

// Plays options.Spins paid spins on cfg (which must pass kz4::config::CheckAxisConfig) split over
// options.Threads threads. Throws std::runtime_error when a spin cannot be played.
McResult RunMonteCarlo(const kz4::config::AxisConfig& cfg, const McOptions& options);

}  // namespace tools::math
