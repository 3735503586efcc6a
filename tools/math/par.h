#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "src/KZ4/analysis/exact.h"
#include "src/KZ4/config/axis.h"

// The PAR sheet: every paying combination of the base game and of each free-game choice, with
// how often it shows and what it adds to the RTP, written as CSV.
namespace tools::math {

// One row of the sheet. A field that does not apply to the row's kind is empty.
struct ParRow {
    std::string Section;  // "base", or "choice 1" to "choice 5"
    // What the row counts: "cycle" (every stop combination, weighted), "ways" and "scatter" (one
    // paying combination), "fu prize" and "wild multiplier" (one key of the table), and the
    // totals ("ways total", "scatter total", "fu prize total", "wild multiplier total", "any win",
    // "total", and for a choice "game total").
    std::string Kind;
    std::optional<int64_t> Symbol;  // ways and scatter rows
    std::optional<int64_t> Columns;
    std::optional<int64_t> Ways;
    std::optional<int64_t> Multiplier;  // fu prize and wild multiplier rows: the table's key
    std::optional<kz4::analysis::HitCount> Hits;  // weighted stop combinations (out of the cycle)
    std::optional<double> Prob;                   // per spin of the section's reel set
    std::optional<double> Pay;                    // bets per hit, before any wild multiplier
    std::optional<double> Rtp;                    // fraction of the stake, per paid spin
    std::optional<double> Share;                  // of the section's total RTP
};

// The sheet of cfg, whose exact report is exact (kz4::analysis::AnalyseConfig of cfg). The base
// section's rows make up the base RTP; a choice's rows make up the RTP its free games add when the
// player always takes it (nominal table weights, the free spins' rows scaled by the trigger
// probability and the free spins per trigger). The combination rows come from
// kz4::analysis::PayCombinations; the fu prize rows split the fu prize by the key drawn, the wild
// multiplier rows what the multiplier adds by the key drawn. The total rows are the exact report's
// figures themselves (the numbers --json writes), which the rows above add up to. Throws
// std::runtime_error as PayCombinations does.
std::vector<ParRow> ParSheet(const kz4::config::AxisConfig& cfg,
                             const kz4::analysis::ExactReport& exact);

// Writes rows as CSV with a header line: section, row, symbol, name, columns, ways, multiplier,
// hits, probability, pay, rtp, share. Numbers are written in full (the shortest text that reads
// back as the same double).
void WriteParCsv(std::ostream& out, const std::vector<ParRow>& rows);

}  // namespace tools::math
