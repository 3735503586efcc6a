#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "src/KZ4/config/axis.h"

// Exact figures of a reel configuration: every stop combination weighted by its stop weights,
// summed without drawing. Pay amounts are pay units per spin unless a name says bets (pay units
// divided by kz4::config::BaseBet, the win of one unit of stake).
namespace kz4::analysis {

// Figures of one reel set, per spin, exact.
struct SetFigures {
    double MeanPay = 0;         // E[U]: ways wins and scatter win, before any wild multiplier
    double MeanScatterPay = 0;  // the scatter win's part of E[U]
    double MeanPaySquare = 0;   // E[U²]
    double MeanPayWild = 0;     // E[U × D], D = a wild stands in a winning run
    double WildProb = 0;        // P(D)
    double HitProb = 0;         // P(U > 0): some symbol or the scatter runs over three columns
    double TriggerProb = 0;     // P(scatter run over three columns)
    double FuProb = 0;          // P(F), F = the fu prize fires (free spins only, else 0)
    double FuWildProb = 0;      // P(F and D)
};

// Scores every stop combination of set (five columns, three rows) as the win evaluation does.
// Columns 0 to 2 are enumerated jointly (a win needs a run over them); column 3 only under a run
// of three, where the wild check needs it; column 4 enters through per-column sums. `free` adds
// the fu prize's figures. Throws std::runtime_error when a column cannot be drawn.
SetFigures AnalyseSet(const kz4::config::AxisWeight& set, bool free);

// The mean key of a weight table as the weighted key draw returns it, for one walk order.
struct TableMeans {
    double Nominal = 0;  // keys weighted by their weights as written
    double Min = 0;      // lowest mean over walk orders
    double Max = 0;      // highest mean over walk orders
    double Built = 0;    // the walk order of this build's hash map (what the server draws)
};

// The weighted key draw hands the key walked first one unit of weight more and the key walked
// last one unit less (ties at "less than or equal"). Min and Max try every ordered (first, last)
// pair; the keys between keep their weights. Throws std::runtime_error when the weights sum
// below 1.
TableMeans AnalyseTable(const kz4::config::WeightTable& table);

// The effective weights of the keys for one walk order (keys listed first to last): how many of
// the draws in [0, total) return each key.
std::vector<int64_t> EffectiveWeights(const std::vector<int64_t>& weights);

// Expected win per free spin in bets for the set's figures, a mean wild multiplier and a mean fu
// prize multiplier: (U + 30 × prize × F) times the multiplier when D.
double FreeSpinWin(const SetFigures& f, double meanMul, double meanFu);

// Where the RTP comes from, in bets per paid spin (nominal weights; they sum to the total RTP).
struct RtpSources {
    double BaseWays = 0;        // ways wins of the paid spins
    double BaseScatter = 0;     // scatter wins of the paid spins (the trigger spins)
    double FreeWays = 0;        // ways wins of free spins, before the wild multiplier
    double FreeScatter = 0;     // scatter wins of free spins (retriggers), before the multiplier
    double FuPrize = 0;         // fu prizes, before the wild multiplier
    double WildMultiplier = 0;  // what the wild multiplier adds to free-spin wins and prizes

    double FreeGames() const {
        return FreeWays + FreeScatter + FuPrize + WildMultiplier;
    }

    double Total() const {
        return BaseWays + BaseScatter + FreeGames();
    }
};

// Figures of one free-game choice taken by the player every time.
struct ChoiceFigures {
    int64_t Choice = 0;
    int64_t Spins = 0;              // free spins of one feature
    SetFigures Set;                 // the choice's free reel set
    TableMeans Mul;                 // wild multiplier of the choice
    double WinPerSpin = 0;          // bets, nominal weights
    double RetriggerProb = 0;       // per free spin
    double FeaturesPerTrigger = 0;  // 1 / (1 - Spins × RetriggerProb); infinite when >= 1
    double FeatureValue = 0;        // bets: one feature with the features its retriggers earn
    double FeatureRtp = 0;          // TriggerProb of the base game × FeatureValue
    double Rtp = 0;                 // total RTP, nominal weights
    double RtpMin = 0;              // lowest total RTP over walk orders of both tables
    double RtpMax = 0;              // highest
    double RtpBuilt = 0;            // this build's walk orders
    RtpSources Sources;             // Rtp by where it comes from
};

// The exact report of a configuration.
struct ExactReport {
    SetFigures Base;
    double BaseRtp = 0;     // bets per base spin, the trigger spin's scatter win included
    double BaseStdDev = 0;  // bets, of the base win of one paid spin
    TableMeans Fu;          // fu prize multiplier
    std::vector<ChoiceFigures> Choices;  // choices 1 to 5
    // The player drawing each choice uniformly among 1 to 5: total RTP with nominal weights and
    // with this build's walk orders.
    double RandomRtp = 0;
    double RandomRtpBuilt = 0;
    RtpSources RandomSources;
};

// The win thresholds, in bets, whose exceedance probabilities the report shows.
inline constexpr std::array<int64_t, 4> WinThresholds = {10, 100, 500, 1000};

// The exact distribution of the base game's win per paid spin: pay units -> probability (0 for
// no win). Every window of set is scored as AnalyseSet scores it, column 4 included. Throws
// std::runtime_error when a column cannot be drawn.
std::map<int64_t, double> WinDistribution(const kz4::config::AxisWeight& set);

// P(win >= bets) of a distribution of pay units.
double ProbAtLeast(const std::map<int64_t, double>& dist, double bets);

// A count of stop combinations, each counted as often as the product of its stops' weights: a
// reel set's cycle (the product of its columns' total weights) may pass 64 bits.
__extension__ using HitCount = unsigned __int128;

// n in decimal digits.
std::string HitCountText(HitCount n);

// One paying combination of a reel set: a symbol's run over Columns adjacent columns from column
// 0 (the symbol itself or the wild in each, the scatter without the wild) with Ways ways.
struct PayCombination {
    int64_t Symbol = 0;
    int64_t Columns = 0;  // 3 to 5
    int64_t Ways = 0;     // the matching cells of each column of the run, multiplied
    int64_t Pay = 0;      // pay units: Ways times the paytable value (times 25 for the scatter)
    HitCount Hits = 0;    // weighted stop combinations whose window shows it
};

// Every paying combination of a set, each symbol scored on its own as the win evaluation scores
// it: AnalyseSet's E[U] is the sum of Hits × Pay over the cycle, its scatter part the scatter's
// share of it and the trigger probability the scatter's Hits over the cycle.
struct PayBreakdown {
    HitCount Cycle = 0;  // every stop combination, weighted: the product of the columns' totals
    std::vector<PayCombination> Combinations;  // by symbol, then columns, then ways
};

// The paying combinations of set. Throws std::runtime_error when a column cannot be drawn or the
// cycle passes 128 bits.
PayBreakdown PayCombinations(const kz4::config::AxisWeight& set);

// Analyses cfg (which must pass kz4::config::CheckAxisConfig). Free spins are played at the bet
// of the paid spin and cost nothing; a retrigger adds one pending choice, taken the same way.
ExactReport AnalyseConfig(const kz4::config::AxisConfig& cfg);

// One free-game choice's part of the designed RTP.
struct ChoiceRtp {
    int64_t Choice = 0;
    int64_t Spins = 0;   // free spins of one feature
    double Rtp = 0;      // this build's walk orders of the weight tables: what the server pays
    double Nominal = 0;  // the weights as written
};

// The designed RTP of the reel sets a server has loaded, each set weighted as a spin draws it.
struct DesignedRtp {
    double BaseGame = 0;      // bets per paid spin from the base game alone
    double RandomChoice = 0;  // the player picking among the choices at random, this build's order
    std::vector<ChoiceRtp> Choices;  // choices 1 to 5, each taken every time
};

// The designed RTP of sets (each must pass kz4::config::CheckAxisConfig; at least one set with a
// positive weight): what start-up, the console and the metrics report.
DesignedRtp Designed(const std::vector<kz4::config::AxisConfig>& sets);

}  // namespace kz4::analysis
