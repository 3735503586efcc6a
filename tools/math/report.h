#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "tools/math/exact.h"
#include "tools/math/monte_carlo.h"

// The tool's output: a plain table for people, JSON for machines.
namespace tools::math {

// What a report shows: the exact figures and, when a run was made, the Monte Carlo result with
// the options it ran with.
struct Report {
    std::string File;
    ExactReport Exact;
    std::optional<McResult> Mc;
    McOptions McRun;
};

// Writes the plain table.
void PrintText(std::ostream& out, const Report& report);

// The report as one JSON object (amounts in bets, probabilities and RTP as fractions; an
// infinite figure is written as null).
std::string ToJson(const Report& report);

}  // namespace tools::math
