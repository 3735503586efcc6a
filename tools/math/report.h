#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "src/KZ4/analysis/exact.h"
#include "tools/math/monte_carlo.h"
#include "tools/math/rng.h"
#include "tools/math/stats.h"

// The tool's output: a plain table for people, JSON for machines (html.h draws the JSON as a
// page).
namespace tools::math {

namespace analysis = kz4::analysis;

// The tool's version, shown in every report; raised when a figure's meaning or the JSON layout
// changes.
inline constexpr std::string_view ToolVersion = "2.1";

// The stops drawn on one column of one reel set in a Monte Carlo run, against the weights.
struct StopTest {
    size_t Set = 0;
    size_t Column = 0;
    uint64_t Draws = 0;
    std::vector<uint64_t> Observed;  // per stop
    std::vector<int64_t> Weights;    // per stop
    ChiSquare Fit;
};

// The stop tests of a run made with McOptions::Detail, for every column of every reel set the run
// drew from.
std::vector<StopTest> TestStops(const kz4::config::AxisConfig& cfg, const McResult& mc);

// What a report shows: the exact figures and, when a run was made, the Monte Carlo result with
// the options it ran with.
struct Report {
    std::string File;
    std::string Sha256;  // of the file
    analysis::ExactReport Exact;
    std::map<int64_t, double> BaseWins;  // analysis::WinDistribution of the base set
    std::optional<McResult> Mc;
    McOptions McRun;
    std::vector<StopTest> Stops;  // of Mc, when it was run with Detail
    std::vector<RngTest> Rng;     // the report's tests of the random streams
};

// What a purchase returns for its price. The purchase spin (the first spin at the bet that buyFree
// registered) costs BuyBonus bets and plays an ordinary base spin at the bet, so its own win is
// the base game's; a free game it triggers is played as after any base spin.
struct PurchaseFigures {
    double Price = 0;            // in bets
    double Rtp = 0;              // the purchase spin's own win over its price: base RTP / Price
    double RtpWithFeatures = 0;  // with the free games it may trigger, the choice drawn at random
};

PurchaseFigures Purchase(const analysis::ExactReport& exact);

// The exact RTP of this build's walk orders for the run's policy (what the run estimates).
double McExactRtp(const Report& report);

// Writes the plain table.
void PrintText(std::ostream& out, const Report& report);

// The report as one JSON object (amounts in bets, probabilities and RTP as fractions; an
// infinite figure is written as null).
std::string ToJson(const Report& report);

}  // namespace tools::math
