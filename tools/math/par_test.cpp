/*
 * Reads the PAR sheet's CSV back and checks it against the exact report and, in the second test,
 * against the JSON of the same run. Each line becomes a map from column name to cell. Detail rows
 * are summed by section and kind, then compared with the section's total rows. Sums are allowed a
 * small rounding tolerance, while figures that are only copied from the report have to be equal to
 * the last bit. The command-line test is built only when KZ4_MATH_BINARY is defined.
 */
#include "tools/math/par.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/pointer.h>

#include "src/KZ4/analysis/analysis_testing.h"
#include "src/KZ4/analysis/exact.h"

namespace tools::math {
namespace {

namespace analysis = kz4::analysis;
using Row = std::map<std::string, std::string>;  // column name -> cell

// Splits at every comma and knows no quoting, so a cell must not hold a comma itself. The first
// line with cells becomes the header, and its names are the keys of every later row.
std::vector<Row> parseCsv(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    std::vector<std::string> header;
    std::vector<Row> rows;
    while (std::getline(in, line)) {
        std::vector<std::string> cells;
        std::istringstream fields(line);
        std::string field;
        while (std::getline(fields, field, ',')) {
            cells.push_back(field);
        }
        // getline yields no last field when a line ends in a comma: "a,b," gives two cells, not
        // three. Rows with an empty share end this way, as the cycle rows do, so the empty cell is
        // added by hand.
        if (!line.empty() && line.back() == ',') {
            cells.emplace_back();
        }
        if (header.empty()) {
            header = cells;
            continue;
        }
        // EXPECT rather than ASSERT, since ASSERT can only return from a void function. After a
        // mismatch the loop below stops at the shorter of the two lists.
        EXPECT_EQ(cells.size(), header.size()) << line;
        Row row;
        for (size_t i = 0; i < header.size() && i < cells.size(); ++i) {
            row[header[i]] = cells[i];
        }
        rows.push_back(row);
    }
    return rows;
}

// An empty cell records a failure and counts as 0, and an unknown column name throws from at().
// The CSV holds the shortest text that reads back as the same double, so strtod restores the
// written value exactly and callers may compare with EXPECT_EQ.
double number(const Row& row, const std::string& column) {
    const std::string& text = row.at(column);
    EXPECT_FALSE(text.empty()) << row.at("section") << " " << row.at("row") << " " << column;
    return std::strtod(text.c_str(), nullptr);
}

// The rows of each section add up to its total rows, and the total rows are the exact figures:
// the base game's RTP, and each choice's free-game RTP by source and its total.
void expectSheetAddsUp(const std::string& csv, const analysis::ExactReport& e) {
    const std::vector<Row> rows = parseCsv(csv);
    // Holds pointers into rows, which therefore must not grow or be reassigned until the checks
    // are done.
    std::map<std::string, std::map<std::string, const Row*>> totals;  // section -> kind -> row

    struct Sums {
        double Prob = 0;
        double Rtp = 0;
        double Share = 0;
    };

    std::map<std::string, std::map<std::string, Sums>> sums;  // section -> kind -> sums
    // Weighted stop combinations per section. The sheet writes a section's cycle row before its
    // combinations, which the cycle.at() call below relies on.
    std::map<std::string, double> cycle;
    for (const Row& r : rows) {
        const std::string& kind = r.at("row");
        if (kind == "cycle") {
            cycle[r.at("section")] = number(r, "hits");
            continue;
        }
        // Total rows have to stay out of the sums, or every figure would count twice. "any win" is
        // named apart because its kind lacks the word "total".
        if (kind.find("total") != std::string::npos || kind == "any win") {
            totals[r.at("section")][kind] = &r;
            continue;
        }
        // The sheet leaves share empty when a section's RTP is not above 0, and number() then
        // records a failure, so every section checked here needs a positive RTP.
        Sums& s = sums[r.at("section")][kind];
        s.Prob += number(r, "probability");
        s.Rtp += number(r, "rtp");
        s.Share += number(r, "share");
        if (kind == "ways" || kind == "scatter") {
            EXPECT_NEAR(number(r, "hits") / cycle.at(r.at("section")), number(r, "probability"),
                        1e-15);
            EXPECT_FALSE(r.at("name").empty());
        }
    }
    // The allowed error grows with the value, about 9e-12 for an RTP of 0.9. The fixed 1e-15 keeps
    // some room when the total is 0.
    const auto rel = [](double v) { return 1e-11 * std::fabs(v) + 1e-15; };
    // prob is false for ways: one spin can pay several ways combinations at once, so their
    // probabilities don't add up to that of a win, and the sheet leaves the cell of "ways total"
    // empty.
    auto expectKind = [&](const std::string& section, const std::string& kind, bool prob) {
        SCOPED_TRACE(section + ", " + kind);
        const Row& total = *totals.at(section).at(kind + " total");
        const Sums& s = sums[section][kind];  // none: a set without that kind of win
        EXPECT_NEAR(s.Rtp, number(total, "rtp"), rel(number(total, "rtp")));
        if (prob) {
            EXPECT_NEAR(s.Prob, number(total, "probability"), rel(number(total, "probability")));
        }
    };

    // The base section and one per choice. This has to come before the lookups below, because
    // operator[] on sums would insert an absent section and hide that it had no rows.
    ASSERT_EQ(sums.size(), 1 + e.Choices.size());
    expectKind("base", "ways", false);
    expectKind("base", "scatter", true);
    const double baseRtp = number(*totals.at("base").at("total"), "rtp");
    EXPECT_EQ(baseRtp, e.BaseRtp);
    EXPECT_NEAR(sums["base"]["ways"].Rtp + sums["base"]["scatter"].Rtp, baseRtp, rel(baseRtp));
    EXPECT_NEAR(sums["base"]["ways"].Share + sums["base"]["scatter"].Share, 1, 1e-11);
    EXPECT_EQ(number(*totals.at("base").at("any win"), "probability"), e.Base.HitProb);
    for (const analysis::ChoiceFigures& c : e.Choices) {
        const std::string section = "choice " + std::to_string(c.Choice);
        SCOPED_TRACE(section);
        expectKind(section, "ways", false);
        expectKind(section, "scatter", true);
        expectKind(section, "fu prize", true);
        expectKind(section, "wild multiplier", true);
        const double feature = number(*totals.at(section).at("total"), "rtp");
        EXPECT_EQ(feature, c.FeatureRtp);
        EXPECT_EQ(number(*totals.at(section).at("game total"), "rtp"), c.Rtp);
        double rtp = 0;
        double share = 0;
        // Also visits kinds that expectKind inserted with zero sums; they add nothing.
        for (const auto& [kind, s] : sums[section]) {
            rtp += s.Rtp;
            share += s.Share;
        }
        EXPECT_NEAR(rtp, feature, rel(feature));
        EXPECT_NEAR(share, 1, 1e-11);
        EXPECT_NEAR(baseRtp + feature, c.Rtp, rel(c.Rtp));
    }
}

// The fixture's free sets differ from choice to choice, with the wild in column 0 in one of them,
// and its tables have keys of every kind.
TEST(ParSheet, RowsAddUpToTheExactFigures) {
    const kz4::config::AxisConfig cfg = analysis::testing::fixture();
    const analysis::ExactReport exact = analysis::AnalyseConfig(cfg);
    std::ostringstream csv;
    WriteParCsv(csv, ParSheet(cfg, exact));
    expectSheetAddsUp(csv.str(), exact);
    // rfind with position 0 tests only the start of the text. The six commas after "cycle" stand
    // for the five empty cells from symbol to multiplier, then the start of hits.
    EXPECT_EQ(csv.str().rfind("section,row,symbol,name,columns,ways,multiplier,hits,probability,"
                              "pay,rtp,share\nbase,cycle,,,,,,",
                              0),
              0u);
}

#ifdef KZ4_MATH_BINARY
// A file that cannot be opened gives an empty string, which the callers' checks then fail on.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The sheet of every shipped file from the command line: its total rows are the very numbers of
// --json of the same run, and its rows add up to them.
TEST(ParSheet, TotalsAreTheNumbersOfTheJson) {
    // Emptied first, so that output left by an earlier run cannot be taken for this one's. An
    // ASSERT that fails leaves the directory in place until the next run.
    const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "kz4_math_par";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::filesystem::path config =
        std::filesystem::path(__FILE__).parent_path() / "../../config/kz4";
    for (const char* file : {"rtp_90.json", "rtp_92.json", "rtp_94.json", "rtp_96.json"}) {
        SCOPED_TRACE(file);
        // One command writes both outputs, the CSV to its own file and the JSON through standard
        // output, so both come from the same computation.
        const std::string run = std::string(KZ4_MATH_BINARY) + " " + (config / file).string() +
                                " --rng-draws 0 --json --par " + (dir / "par.csv").string() +
                                " > " + (dir / "r.json").string();
        ASSERT_EQ(std::system(run.c_str()), 0);
        const std::string csv = readFile(dir / "par.csv");
        expectSheetAddsUp(csv, analysis::AnalyseConfig(analysis::testing::shippedReels(file)));

        rapidjson::Document doc;
        // RapidJSON's default number parsing may be off in the last bits. Full precision is needed
        // for the exact comparison of doubles below.
        doc.Parse<rapidjson::kParseFullPrecisionFlag>(readFile(dir / "r.json").c_str());
        ASSERT_FALSE(doc.HasParseError());
        // section kind, column -> the figure's place in the JSON (a choice's below
        // /exact/choices/N).
        const std::map<std::pair<std::string, std::string>, std::string> base = {
            {{"ways total", "rtp"}, "/exact/base/waysRtp"},
            {{"scatter total", "probability"}, "/exact/base/triggerProb"},
            {{"scatter total", "rtp"}, "/exact/base/scatterRtp"},
            {{"any win", "probability"}, "/exact/base/hitFrequency"},
            {{"total", "rtp"}, "/exact/base/rtp"},
        };
        const std::map<std::pair<std::string, std::string>, std::string> choice = {
            {{"ways total", "rtp"}, "/sources/freeWays"},
            {{"scatter total", "probability"}, "/retriggerProb"},
            {{"scatter total", "rtp"}, "/sources/freeScatter"},
            {{"fu prize total", "probability"}, "/set/fuProb"},
            {{"fu prize total", "rtp"}, "/sources/fuPrize"},
            {{"wild multiplier total", "probability"}, "/set/wildProb"},
            {{"wild multiplier total", "rtp"}, "/sources/wildMultiplier"},
            {{"any win", "probability"}, "/set/hitProb"},
            {{"total", "rtp"}, "/featureRtp"},
            {{"game total", "rtp"}, "/rtp"},
        };
        // Counts the comparisons made, since a renamed row would otherwise match no key and pass
        // unnoticed. The check after the loop expects 5 for the base and 10 for each of 5 choices,
        // 55 in all.
        size_t compared = 0;
        for (const Row& r : parseCsv(csv)) {
            const bool isBase = r.at("section") == "base";
            const auto& places = isBase ? base : choice;
            // The JSON array starts at 0 and the choices at 1: "choice 3" has its digit at
            // position 7 and leads to /exact/choices/2.
            const std::string prefix =
                isBase
                    ? ""
                    : "/exact/choices/" + std::to_string(std::stoi(r.at("section").substr(7)) - 1);
            // A scan rather than a lookup, because one row can serve two entries: "scatter total"
            // is checked for both its probability and its rtp.
            for (const auto& [key, place] : places) {
                if (key.first != r.at("row")) {
                    continue;
                }
                const rapidjson::Value* v = rapidjson::Pointer((prefix + place).c_str()).Get(doc);
                ASSERT_NE(v, nullptr) << prefix + place;
                EXPECT_EQ(number(r, key.second), v->GetDouble()) << prefix + place;
                ++compared;
            }
        }
        EXPECT_EQ(compared, base.size() + 5 * choice.size());
    }
    std::filesystem::remove_all(dir);
}
#endif

}  // namespace
}  // namespace tools::math
