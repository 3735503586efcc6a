/*
 * Turns a report into an HTML page by way of its JSON: the report is serialised, parsed back, and
 * then read through JSON pointers. Tables fetch their cells as tagged figures, while the chart
 * functions pull point lists and numbers from the same parsed document. Everything is appended to
 * one output string held by the page object, so the order of calls is the order on the page. Data
 * that is absent gives an empty cell, a short message or a skipped section, which lets one
 * function serve reports with and without a Monte Carlo run.
 */
#include "tools/math/html.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/pointer.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "tools/math/svg.h"

namespace tools::math {

namespace {

using Json = rapidjson::Value;

// Marks a value that is absent or not a number. The charts test with std::isfinite before using a
// number that may be missing, so such a value never reaches a coordinate.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Colours of the charts' marks. Each chart has colours of its own, so that a rendering of the
// page can be checked chart by chart.
constexpr const char* exactWinInk = "#364fc7";
constexpr const char* observedWinInk = "#e8590c";
// The first of each pair is the member name appended to a "sources" pointer, so it must match the
// JSON exactly. The order here is also the stacking order of the bars and the order of the legend
// and the table columns.
constexpr std::pair<const char*, const char*> sourceInks[] = {
    {"baseWays", "#2b8a3e"},    {"baseScatter", "#94d82d"}, {"freeWays", "#1971c2"},
    {"freeScatter", "#74c0fc"}, {"fuPrize", "#f08c00"},     {"wildMultiplier", "#c2255c"},
};
// Runs parallel to sourceInks: entry i names the source with key i. The table takes its headings
// from this list and its cells from the other, so a source added or moved in one must change in
// both.
constexpr const char* sourceNames[] = {"base game ways",  "base game scatter",
                                       "free spins ways", "free spins scatter",
                                       "fu prize",        "wild multiplier"};
constexpr const char* bandInk = "#d0bfff";
constexpr const char* runningInk = "#5f3dc4";
constexpr const char* residualInk = "#0c8599";

// The JSON text of a value as --json writes it (strings unquoted).
std::string jsonText(const Json& v) {
    if (v.IsString()) {
        return v.GetString();
    }
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    v.Accept(w);
    return {buf.GetString(), buf.GetSize()};
}

// How a number is printed. The percent styles multiply by 100 first, so 0.95123 in Percent3 reads
// 95.123%; Prob keeps three significant digits, which suits very small probabilities. Integer and
// Text reuse the JSON text without going through double, so a large 64-bit value such as a seed
// keeps all its digits.
enum class Style { Percent2, Percent3, Percent4, Fixed2, Fixed4, Integer, Prob, OneIn, Text };

// Holds the parsed report by reference, so the document must outlive the page and stay unchanged
// while pointers from At are in use.
struct Page {
    const rapidjson::Document& Doc;
    std::string Out;

    // Gives null when the path leads nowhere. A JSON null that is present gives a valid pointer to
    // a null value instead, and Figure depends on that difference: the first prints nothing, the
    // second prints an infinity sign.
    const Json* At(const std::string& pointer) const {
        return rapidjson::Pointer(pointer.c_str()).Get(Doc);
    }

    // Folds absent, null and non-numeric values into one NaN result, so callers need a single
    // check.
    double Num(const std::string& pointer) const {
        const Json* v = At(pointer);
        return v != nullptr && v->IsNumber() ? v->GetDouble() : nan;
    }

    // One figure of the JSON at pointer, shown in style, tagged with its place and value.
    std::string Figure(const std::string& pointer, Style style) const {
        const Json* v = At(pointer);
        // An absent value yields no span at all, which leaves the surrounding cell or text empty.
        if (v == nullptr) {
            return "";
        }
        std::string text;
        if (v->IsNull()) {
            text = "∞";  // the JSON writes an infinite figure as null
        } else if (v->IsString()) {
            text = Escape(v->GetString());
        } else {
            // Nulls and strings are dealt with above, whatever the style. What is left must be a
            // number, because GetDouble on a boolean, array or object trips a RapidJSON assertion.
            const double d = v->GetDouble();
            switch (style) {
                case Style::Percent2:
                    text = Format("%.2f%%", d * 100);
                    break;
                case Style::Percent3:
                    text = Format("%.3f%%", d * 100);
                    break;
                case Style::Percent4:
                    text = Format("%.4f%%", d * 100);
                    break;
                case Style::Fixed2:
                    text = Format("%.2f", d);
                    break;
                case Style::Fixed4:
                    text = Format("%.4f", d);
                    break;
                case Style::Integer:
                    text = jsonText(*v);
                    break;
                case Style::Prob:
                    text = Format("%.3g", d);
                    break;
                case Style::OneIn:
                    // The reciprocal of a probability: 0.005 reads "1 in 200.0". Zero has no
                    // reciprocal and gets a word instead.
                    text = d > 0 ? Format("1 in %.1f", 1 / d) : "never";
                    break;
                case Style::Text:
                    text = jsonText(*v);
                    break;
            }
        }
        // The visible text is rounded, while data-value keeps the JSON text in full, so the exact
        // number can still be read from the page. Pointer and value are both escaped because they
        // land inside attributes.
        return "<span class=\"n\" data-json=\"" + Escape(pointer) + "\" data-value=\"" +
               Escape(jsonText(*v)) + "\">" + text + "</span>";
    }
};

// [[x, y], ...] pairs of an array, skipping nulls and points a log scale cannot show.
std::vector<std::pair<double, double>> pairs(const Json* arr, bool positive) {
    std::vector<std::pair<double, double>> out;
    if (arr == nullptr || !arr->IsArray()) {
        return out;
    }
    for (const Json& p : arr->GetArray()) {
        if (!p.IsArray() || p.Size() < 2 || !p[0].IsNumber() || !p[1].IsNumber()) {
            continue;
        }
        const double a = p[0].GetDouble();
        const double b = p[1].GetDouble();
        // Both coordinates are tested, as the charts that ask for positive points may put either
        // one on a log axis. The kept points stay in array order, which callers rely on.
        if (!positive || (a > 0 && b > 0)) {
            out.emplace_back(a, b);
        }
    }
    return out;
}

void distributionChart(Page& page) {
    const auto exact = pairs(page.At("/exact/distribution/wins"), true);
    const auto observed = pairs(page.At("/monteCarlo/baseWins"), true);
    if (exact.empty()) {
        page.Out += "<p>The base game never wins.</p>\n";
        return;
    }
    // Takes the exact wins to be in ascending order, so the ends of the list are the extremes. The
    // observed points are scanned one by one below and need no order. The floor of 1000 keeps the
    // axis long enough for marks up to 1,000 bets even when the largest win is smaller.
    double xMin = exact.front().first;
    double xMax = std::max(exact.back().first, 1000.0);
    double pMin = 1;
    for (const auto& [bets, p] : exact) {
        pMin = std::min(pMin, p);
    }
    for (const auto& [bets, p] : observed) {
        xMin = std::min(xMin, bets);
        xMax = std::max(xMax, bets);
        pMin = std::min(pMin, p);
    }
    const double height = 300;
    // Both axes are widened to whole decades: a smallest win of 0.2 has a log of about -0.7, which
    // rounds down to -1 and starts the axis at 0.1. A smallest probability of 3e-7 likewise puts
    // the foot of the y axis at 1e-7.
    const Scale x{std::pow(10, std::floor(std::log10(xMin))),
                  std::pow(10, std::ceil(std::log10(xMax))), true, PlotLeft, PlotRight};
    // The scale runs from the larger pixel value to the smaller one because SVG counts y
    // downwards. That is why bar heights are taken as y.From minus the scaled value.
    const Scale y{std::pow(10, std::floor(std::log10(pMin))), 1, true, height - 50, PlotTop};
    std::string& s = page.Out;
    s += SvgOpen("chart-distribution", height, "base-game win distribution");
    s += Axes(x, y, "win of a paid spin (bets, log scale)", "probability (log scale)");
    // Asks the renderer for hard edges, so bars two pixels wide are less likely to be blended into
    // the background and lose their ink.
    s += "<g shape-rendering=\"crispEdges\">";
    for (const auto& [bets, p] : exact) {
        s += Rect(x(bets) - 1, y(p), 2, y.From - y(p), exactWinInk);
    }
    // Six-pixel squares centred on the point, drawn after the exact bars so that they lie on top
    // where the two agree.
    for (const auto& [bets, p] : observed) {
        s += Rect(x(bets) - 3, y(p) - 3, 6, 6, observedWinInk);
    }
    s += "</g>\n";
    const Json* atLeast = page.At("/exact/distribution/atLeast");
    if (atLeast != nullptr && atLeast->IsArray()) {
        for (const Json& t : atLeast->GetArray()) {
            // Each entry must carry a numeric "bets" member; this access, unlike At, does not
            // tolerate a missing one.
            const double bets = t["bets"].GetDouble();
            s += "<line class=\"mark\" x1=\"" + Px(x(bets)) + "\" x2=\"" + Px(x(bets)) +
                 "\" y1=\"" + Px(y.To) + "\" y2=\"" + Px(y.From) + "\"/>";
            s += "<text class=\"tick\" x=\"" + Px(x(bets) - 3) + "\" y=\"" + Px(y.To + 12) +
                 "\" text-anchor=\"end\">" + Format("%g", bets) + "</text>\n";
        }
    }
    s += "</svg>\n";
    s += "<p class=\"legend\"><span class=\"key\" style=\"background:" + std::string(exactWinInk) +
         "\"></span>exact";
    // Without a Monte Carlo run the pointer finds nothing and the list is empty, so the legend
    // does not promise marks that were not drawn.
    if (!observed.empty()) {
        s += " <span class=\"key\" style=\"background:" + std::string(observedWinInk) +
             "\"></span>observed in the Monte Carlo run";
    }
    s += "; dashed lines at 10, 100, 500 and 1,000 bets</p>\n";
}

// Draws one stacked horizontal bar per free-game choice and a last one for the random choice. A
// first pass over the rows finds the longest bar to size the axis, and a second pass draws.
void sourcesChart(Page& page) {
    std::vector<std::pair<std::string, std::string>> rows;  // label, pointer of the sources
    const Json* choices = page.At("/exact/choices");
    for (rapidjson::SizeType i = 0; choices != nullptr && i < choices->Size(); ++i) {
        // The label shows the choice number stored in the JSON, whereas the pointer uses the
        // zero-based array index.
        rows.emplace_back("choice " + jsonText((*choices)[i]["choice"]),
                          "/exact/choices/" + std::to_string(i) + "/sources");
    }
    rows.emplace_back("random", "/exact/randomSources");
    double top = 0;
    for (const auto& [label, pointer] : rows) {
        double sum = 0;
        for (const auto& [key, ink] : sourceInks) {
            const double v = page.Num(pointer + "/" + key);
            sum += std::isfinite(v) ? v : 0;
        }
        top = std::max(top, sum);
    }
    const double rowHeight = 30;
    // The picture grows with the rows: 30 pixels each, plus 50 below the plot for the axis. The y
    // scale then spans exactly the rows' height.
    const double height = PlotTop + rowHeight * static_cast<double>(rows.size()) + 50;
    // Rounds the longest bar up to the next tenth, so a total of 0.953 gives an axis ending at
    // 1.0. The minimum of 0.1 keeps the axis from collapsing to zero length when no source has a
    // value.
    const Scale x{0, std::max(0.1, std::ceil(top * 10) / 10), false, PlotLeft, PlotRight};
    const Scale y{0, static_cast<double>(rows.size()), false, height - 50, PlotTop};
    std::string& s = page.Out;
    s += SvgOpen("chart-sources", height, "RTP by source");
    s += Axes(x, y, "RTP (share of the stake returned)", "", Ticks::Percent, Ticks::None);
    s += "<g shape-rendering=\"crispEdges\">";
    for (size_t r = 0; r < rows.size(); ++r) {
        // Five pixels of margin above and, with a bar of 20 in a row of 30, five below.
        const double rowTop = PlotTop + rowHeight * static_cast<double>(r) + 5;
        double at = 0;
        for (const auto& [key, ink] : sourceInks) {
            const double v = page.Num(rows[r].second + "/" + key);
            // A source that adds nothing gets no rectangle and does not move the running position.
            if (!std::isfinite(v) || v <= 0) {
                continue;
            }
            // The width is the distance between two scaled positions, so each piece starts where
            // the previous one ended.
            s += Rect(x(at), rowTop, x(at + v) - x(at), rowHeight - 10, ink);
            at += v;
        }
        s += "<text class=\"tick\" x=\"" + Px(PlotLeft - 6) + "\" y=\"" +
             Px(rowTop + rowHeight / 2) + "\" text-anchor=\"end\">" + rows[r].first + "</text>";
    }
    s += "</g>\n</svg>\n<p class=\"legend\">";
    for (size_t i = 0; i < std::size(sourceInks); ++i) {
        s += "<span class=\"key\" style=\"background:" + std::string(sourceInks[i].second) +
             "\"></span>" + sourceNames[i] + " ";
    }
    s += "</p>\n";
}

void convergenceChart(Page& page) {
    const auto trace = pairs(page.At("/monteCarlo/trace"), true);
    const double exact = page.Num("/monteCarlo/exactRtp");
    const double sd = page.Num("/monteCarlo/stdDev");
    // A line needs two points, and the band needs both the exact RTP and the deviation. This also
    // covers a run whose JSON has no trace.
    if (trace.size() < 2 || !std::isfinite(exact) || !std::isfinite(sd)) {
        page.Out += "<p>Too few spins to chart.</p>\n";
        return;
    }
    // Four decades at most, so the band's first spins do not flatten the rest.
    const double spins = trace.back().first;
    // A run of 10,000,000 spins starts its axis at 1,000, unless the trace itself begins later.
    // For a run under 10,000 spins the quotient drops below 1, and the inner maximum holds the
    // start at 1.
    const double from = std::max(trace.front().first, std::max(1.0, spins / 1e4));
    // Half the width of the 95% band after n spins. With a deviation of 10 it is 1.96 * 10 / 100 =
    // 0.196 at 10,000 spins, and four times the spins halve it.
    auto band = [&](double n) { return 1.96 * sd / std::sqrt(n); };
    // Starting from the band at the last spin guarantees that the exact line is inside the range;
    // the visible trace points then widen it as needed.
    double lo = exact - band(spins);
    double hi = exact + band(spins);
    for (const auto& [n, rtp] : trace) {
        if (n >= from) {
            lo = std::min({lo, rtp, exact - band(n)});
            hi = std::max({hi, rtp, exact + band(n)});
        }
    }
    const double height = 300;
    // Spans at least one decade: a start of 1,000 with 2,000 spins still gives an axis up to
    // 10,000.
    const Scale x{from, std::max(spins, from * 10), true, PlotLeft, PlotRight};
    // With a zero deviation and a trace that sits on the exact RTP the range would be empty, so it
    // is opened by one percentage point.
    const Scale y{lo, hi > lo ? hi : lo + 0.01, false, height - 50, PlotTop};
    std::string& s = page.Out;
    s += SvgOpen("chart-convergence", height, "Monte Carlo RTP over spins");
    s += Axes(x, y, "paid spins (log scale)", "RTP", Ticks::Plain, Ticks::Percent);
    // The band: exact ± 1.96 sd / sqrt(n), drawn at 100 points along the axis, out along the
    // upper edge and back along the lower one.
    std::vector<std::string> upper;
    std::vector<std::string> lower;
    for (int k = 0; k <= 100; ++k) {
        // Steps by equal ratios rather than equal counts, which spaces the points evenly on the
        // log axis. From 1,000 to 10,000,000, step 50 falls at 100,000.
        const double n = from * std::pow(x.Hi / from, k / 100.0);
        upper.push_back(Px(x(n)) + "," + Px(y(exact + band(n))));
        lower.push_back(Px(x(n)) + "," + Px(y(exact - band(n))));
    }
    s += "<polygon points=\"";
    for (const std::string& point : upper) {
        s += point + " ";
    }
    for (auto it = lower.rbegin(); it != lower.rend(); ++it) {
        s += *it + " ";
    }
    s += "\" fill=\"" + std::string(bandInk) + "\"/>\n";
    // SVG paints in document order: the band comes first, this exact line over it, and the running
    // RTP last.
    s += "<line x1=\"" + Px(x.From) + "\" x2=\"" + Px(x.To) + "\" y1=\"" + Px(y(exact)) +
         "\" y2=\"" + Px(y(exact)) + "\" stroke=\"#000\" stroke-width=\"1.5\"/>\n";
    std::string line;
    for (const auto& [n, rtp] : trace) {
        if (n >= from) {
            line += Px(x(n)) + "," + Px(y(rtp)) + " ";
        }
    }
    s += "<polyline points=\"" + line + "\" fill=\"none\" stroke=\"" + runningInk +
         "\" stroke-width=\"3\"/>\n</svg>\n";
    s += "<p class=\"legend\"><span class=\"key\" style=\"background:" + std::string(runningInk) +
         "\"></span>running RTP of the run <span class=\"key\" style=\"background:#000\"></span>"
         "exact RTP <span class=\"key\" style=\"background:" +
         bandInk + "\"></span>95% band of a run around the exact RTP</p>\n";
}

// Standardised residuals (observed - expected) / sqrt(expected) per stop, one panel per column.
void stopCharts(Page& page) {
    const Json* stops = page.At("/monteCarlo/stops");
    if (stops == nullptr || !stops->IsArray() || stops->Empty()) {
        return;
    }
    // Indexed by set number; each inner list keeps its columns in JSON order. The pointers lead
    // into the parsed document, which does not change while the page is built.
    std::vector<std::vector<const Json*>> sets;
    for (const Json& t : stops->GetArray()) {
        const auto set = static_cast<size_t>(t["set"].GetUint64());
        // Grows the list when a higher set number turns up and never shrinks it, so entries may
        // come in any order. Numbers that are skipped leave empty lists, which the drawing loop
        // passes over.
        sets.resize(std::max(sets.size(), set + 1));
        sets[set].push_back(&t);
    }
    const double height = 170;
    const double panelGap = 10;
    for (size_t set = 0; set < sets.size(); ++set) {
        if (sets[set].empty()) {
            continue;
        }
        std::string& s = page.Out;
        s += "<h3>" + std::string(set == 0 ? "Base set" : "Free set " + std::to_string(set)) +
             "</h3>\n";
        s += SvgOpen("chart-stops-" + std::to_string(set), height,
                     "stop residuals of reel set " + std::to_string(set));
        // Shares the plot width among the columns after taking out the gaps between them: five
        // columns in a plot 640 wide get (640 - 40) / 5 = 120 each. The set is known to be
        // non-empty here, so the unsigned size() - 1 cannot wrap.
        const double panel =
            (PlotRight - PlotLeft - panelGap * static_cast<double>(sets[set].size() - 1)) /
            static_cast<double>(sets[set].size());
        const Scale y{-4, 4, false, height - 40, PlotTop};
        for (size_t c = 0; c < sets[set].size(); ++c) {
            const Json& t = *sets[set][c];
            const double left = PlotLeft + static_cast<double>(c) * (panel + panelGap);
            // One unit per stop, so stop i fills the stretch from i to i + 1 of its own panel.
            const Scale x{0, static_cast<double>(t["observed"].Size()), false, left, left + panel};
            if (c == 0) {
                // The panels share one residual axis, drawn at the left edge of the first. The x
                // scale passed here has no width and no ticks, as the stops are not numbered.
                s += Axes(Scale{0, 1, false, left, left}, y, "", "residual", Ticks::None);
            }
            s += "<rect class=\"frame\" x=\"" + Px(left) + "\" y=\"" + Px(y.To) + "\" width=\"" +
                 Px(panel) + "\" height=\"" + Px(y.From - y.To) + "\"/>";
            // Guides for the eye: when the draws follow the weights and expected counts are not
            // small, roughly one residual in twenty lies beyond plus or minus 2.
            for (double guide : {-2.0, 2.0}) {
                s += "<line class=\"mark\" x1=\"" + Px(x.From) + "\" x2=\"" + Px(x.To) +
                     "\" y1=\"" + Px(y(guide)) + "\" y2=\"" + Px(y(guide)) + "\"/>";
            }
            double total = 0;
            for (const Json& w : t["weights"].GetArray()) {
                total += w.GetDouble();
            }
            const double draws = t["draws"].GetDouble();
            s += "<g shape-rendering=\"crispEdges\">";
            for (rapidjson::SizeType i = 0; i < t["observed"].Size(); ++i) {
                // The share of the draws this stop should get by weight. With 1,000 draws and
                // weight 2 out of 40 that is 50; seeing 64 gives a residual of 14 / 7.07, or about
                // 1.98. The weights are read at the same index as the observed counts, so they
                // must cover every stop.
                const double expected = draws * t["weights"][i].GetDouble() / total;
                // A stop of weight zero expects nothing, and its residual would divide by zero.
                if (expected <= 0) {
                    continue;
                }
                // Clamped to the ends of the y scale, so an extreme stop shows as a full-height
                // bar instead of leaving its panel.
                const double r = std::clamp(
                    (t["observed"][i].GetDouble() - expected) / std::sqrt(expected), -4.0, 4.0);
                // The half-pixel shift and the width one pixel short of a stop leave a gap between
                // neighbours. On reels with many stops the minimum of one pixel keeps the bars
                // visible.
                const double x0 = x(static_cast<double>(i)) + 0.5;
                const double w = std::max(1.0, x(1) - x(0) - 1);
                // The top edge is whichever of the residual and the zero line is higher on screen,
                // so bars rise for positive values and hang for negative ones. A residual of zero
                // still shows as one pixel.
                s += Rect(x0, std::min(y(r), y(0)), w, std::max(1.0, std::fabs(y(r) - y(0))),
                          residualInk);
            }
            s += "</g><text class=\"tick\" x=\"" + Px(left + panel / 2) + "\" y=\"" +
                 Px(y.From + 16) + "\" text-anchor=\"middle\">column " + std::to_string(c + 1) +
                 "</text>\n";
        }
        s += "</svg>\n";
    }
}

// The class names are shared with the markup: mark, tick and frame are written by the charts
// above, mono by the header table, and legend and key by the chart captions. Renaming one here
// means renaming it there.
constexpr std::string_view style = R"(<style>
body { font: 14px/1.45 sans-serif; color: #212529; max-width: 900px; margin: 24px auto; padding: 0 12px; }
h1 { font-size: 22px; } h2 { font-size: 18px; margin-top: 32px; } h3 { font-size: 15px; }
table { border-collapse: collapse; margin: 8px 0; }
th, td { border: 1px solid #dee2e6; padding: 3px 8px; text-align: right; }
th { background: #f1f3f5; } td:first-child, th:first-child { text-align: left; }
.mono { font-family: monospace; word-break: break-all; }
.legend { font-size: 12px; color: #495057; }
.key { display: inline-block; width: 10px; height: 10px; margin: 0 4px 0 10px; }
svg { display: block; background: #fff; }
svg .grid { stroke: #e9ecef; } svg .frame { fill: none; stroke: #adb5bd; }
svg .mark { stroke: #868e96; stroke-dasharray: 4 3; }
svg .tick { font-size: 11px; fill: #495057; } svg .title { font-size: 12px; fill: #212529; }
</style>
)";

}  // namespace

std::string ToHtml(const Report& report) {
    rapidjson::Document doc;
    // Parse copies strings into the document, so the temporary text from ToJson may go away after
    // this statement.
    doc.Parse(ToJson(report).c_str());
    Page page{doc, {}};
    // An alias of the string the chart functions append to. Text added here and charts added
    // through page therefore interleave in call order.
    std::string& s = page.Out;
    auto f = [&](const std::string& pointer, Style st) { return page.Figure(pointer, st); };
    s +=
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>kz4-math: " +
        Escape(report.File) + "</title>\n";
    s += style;
    s += "</head>\n<body>\n<h1>Reel-set report</h1>\n<table>\n";
    s += "<tr><th>file</th><td class=\"mono\">" + f("/file", Style::Text) + "</td></tr>\n";
    s += "<tr><th>SHA-256</th><td class=\"mono\">" + f("/sha256", Style::Text) + "</td></tr>\n";
    s += "<tr><th>tool</th><td>" + f("/tool", Style::Text) + " " + f("/version", Style::Text) +
         "</td></tr>\n</table>\n";

    s += "<h2>Base game (exact)</h2>\n<table>\n";
    s += "<tr><th>RTP</th><td>" + f("/exact/base/rtp", Style::Percent3) + "</td></tr>\n";
    s += "<tr><th>volatility (standard deviation per paid spin, bets)</th><td>" +
         f("/exact/base/stdDev", Style::Fixed4) + "</td></tr>\n";
    // The same value in two styles: 0.25 reads "25.000% (1 in 4.0)".
    s += "<tr><th>hit rate</th><td>" + f("/exact/base/hitFrequency", Style::Percent3) + " (" +
         f("/exact/base/hitFrequency", Style::OneIn) + ")</td></tr>\n";
    s += "<tr><th>free-game trigger</th><td>" + f("/exact/base/triggerProb", Style::Percent4) +
         " (" + f("/exact/base/triggerProb", Style::OneIn) + ")</td></tr>\n";
    s += "<tr><th>fu prize multiplier mean</th><td>" + f("/exact/fuMul/nominal", Style::Fixed4) +
         " (walk orders " + f("/exact/fuMul/min", Style::Fixed4) + " to " +
         f("/exact/fuMul/max", Style::Fixed4) + ", this build " +
         f("/exact/fuMul/built", Style::Fixed4) + ")</td></tr>\n</table>\n";

    s += "<h2>Free-game choices (exact)</h2>\n<table>\n<tr><th>choice</th><th>spins</th>"
         "<th>wild multiplier mean</th><th>win per free spin (bets)</th><th>retrigger per "
         "spin</th><th>feature value (bets)</th><th>total RTP</th><th>lowest</th>"
         "<th>highest</th><th>this build</th></tr>\n";
    const Json* choices = page.At("/exact/choices");
    for (rapidjson::SizeType i = 0; choices != nullptr && i < choices->Size(); ++i) {
        const std::string c = "/exact/choices/" + std::to_string(i);
        s += "<tr><td>" + f(c + "/choice", Style::Integer) + "</td><td>" +
             f(c + "/spins", Style::Integer) + "</td><td>" +
             f(c + "/wildMul/nominal", Style::Fixed4) + "</td><td>" +
             f(c + "/winPerSpin", Style::Fixed4) + "</td><td>" +
             f(c + "/retriggerProb", Style::Percent4) + "</td><td>" +
             f(c + "/featureValue", Style::Fixed2) + "</td><td>" + f(c + "/rtp", Style::Percent3) +
             "</td><td>" + f(c + "/rtpMin", Style::Percent3) + "</td><td>" +
             f(c + "/rtpMax", Style::Percent3) + "</td><td>" + f(c + "/rtpBuilt", Style::Percent3) +
             "</td></tr>\n";
    }
    // The empty cells keep this row at the ten columns of the heading, with the RTP under "total
    // RTP" and the last figure under "this build".
    s += "<tr><td>random</td><td></td><td></td><td></td><td></td><td></td><td>" +
         f("/exact/randomRtp", Style::Percent3) + "</td><td></td><td></td><td>" +
         f("/exact/randomRtpBuilt", Style::Percent3) + "</td></tr>\n</table>\n";
    s += "<p>Lowest and highest: over the walk orders of the wild-multiplier and fu-prize "
         "tables; this build: the order the server walks them.</p>\n";

    s += "<h2>Base-game win distribution (exact)</h2>\n";
    distributionChart(page);
    s += "<table>\n<tr><th>win of a paid spin</th><th>exact</th>";
    const bool mc = page.At("/monteCarlo") != nullptr;
    // Tested apart from the run itself, because these tallies may be absent from a run. It decides
    // on two extra columns, and the heading and each row must follow it alike.
    const bool detail = page.At("/monteCarlo/baseAtLeast") != nullptr;
    if (detail) {
        s += "<th>observed</th><th>observed, free games included</th>";
    }
    s += "</tr>\n<tr><td>no win</td><td>" + f("/exact/distribution/noWin", Style::Prob) + "</td>" +
         (detail ? "<td></td><td></td>" : "") + "</tr>\n";
    for (size_t k = 0; k < analysis::WinThresholds.size(); ++k) {
        // The same tail serves the exact and both observed lists, so index k must mean the same
        // threshold in all of them.
        const std::string at = "/" + std::to_string(k) + "/prob";
        s += "<tr><td>at least " +
             f("/exact/distribution/atLeast/" + std::to_string(k) + "/bets", Style::Integer) +
             " bets</td><td>" + f("/exact/distribution/atLeast" + at, Style::Prob) + "</td>";
        if (detail) {
            s += "<td>" + f("/monteCarlo/baseAtLeast" + at, Style::Prob) + "</td><td>" +
                 f("/monteCarlo/atLeast" + at, Style::Prob) + "</td>";
        }
        s += "</tr>\n";
    }
    s += "</table>\n";

    s += "<h2>RTP by source (exact)</h2>\n";
    sourcesChart(page);
    s += "<table>\n<tr><th></th>";
    for (const char* name : sourceNames) {
        s += "<th>" + std::string(name) + "</th>";
    }
    s += "<th>total RTP</th></tr>\n";
    // Goes one step past the last choice to add the random row: with three choices, passes 0 to 2
    // are choices and pass 3 is random. The null check comes first in the condition, so the body
    // can use choices freely.
    for (rapidjson::SizeType i = 0; choices != nullptr && i <= choices->Size(); ++i) {
        const bool random = i == choices->Size();
        const std::string p =
            random ? "/exact/randomSources" : "/exact/choices/" + std::to_string(i) + "/sources";
        s += "<tr><td>" + (random ? std::string("random") : "choice " + std::to_string(i + 1)) +
             "</td>";
        for (const auto& [key, ink] : sourceInks) {
            s += "<td>" + f(p + "/" + key, Style::Percent3) + "</td>";
        }
        s += "<td>" +
             f(random ? "/exact/randomRtp" : "/exact/choices/" + std::to_string(i) + "/rtp",
               Style::Percent3) +
             "</td></tr>\n";
    }
    s += "</table>\n";

    if (mc) {
        s += "<h2>Monte Carlo run</h2>\n<table>\n";
        s += "<tr><th>paid spins</th><td>" + f("/monteCarlo/spins", Style::Integer) + " (policy " +
             f("/monteCarlo/policy", Style::Text) + ", seed " +
             f("/monteCarlo/seed", Style::Integer) + ", " +
             f("/monteCarlo/threads", Style::Integer) + " threads)</td></tr>\n";
        s += "<tr><th>RTP</th><td>" + f("/monteCarlo/rtp", Style::Percent3) + " ± " +
             f("/monteCarlo/rtpHalfWidth95", Style::Percent3) + " (exact " +
             f("/monteCarlo/exactRtp", Style::Percent3) + ")</td></tr>\n";
        s += "<tr><th>base-game RTP</th><td>" + f("/monteCarlo/baseRtp", Style::Percent3) + " ± " +
             f("/monteCarlo/baseRtpHalfWidth95", Style::Percent3) + "</td></tr>\n";
        s += "<tr><th>volatility (standard deviation per paid spin, free games included, "
             "bets)</th><td>" +
             f("/monteCarlo/stdDev", Style::Fixed4) + "</td></tr>\n";
        s += "<tr><th>hit rate</th><td>" + f("/monteCarlo/hitFrequency", Style::Percent3) +
             "</td></tr>\n";
        s += "<tr><th>free-game trigger</th><td>" +
             f("/monteCarlo/featureFrequency", Style::Percent4) + "</td></tr>\n";
        s += "<tr><th>largest win (bets)</th><td>" + f("/monteCarlo/maxWin", Style::Fixed4) +
             "</td></tr>\n</table>\n";
        s += "<h3>Convergence</h3>\n";
        convergenceChart(page);
        const Json* stops = page.At("/monteCarlo/stops");
        // Repeats the test made in stopCharts, so that the heading and the table disappear
        // together with the charts.
        if (stops != nullptr && stops->IsArray() && !stops->Empty()) {
            s += "<h2>Stop frequencies</h2>\n";
            stopCharts(page);
            s += "<table>\n<tr><th>set</th><th>column</th><th>draws</th><th>chi-square</th>"
                 "<th>df</th><th>p-value</th></tr>\n";
            for (rapidjson::SizeType i = 0; i < stops->Size(); ++i) {
                const std::string t = "/monteCarlo/stops/" + std::to_string(i);
                // One row per entry in JSON order. A very small p-value prints as 0.0000 here; its
                // data-value still holds the full number.
                s += "<tr><td>" + f(t + "/set", Style::Integer) + "</td><td>" +
                     f(t + "/column", Style::Integer) + "</td><td>" +
                     f(t + "/draws", Style::Integer) + "</td><td>" +
                     f(t + "/chiSquare", Style::Fixed2) + "</td><td>" +
                     f(t + "/df", Style::Integer) + "</td><td>" + f(t + "/p", Style::Fixed4) +
                     "</td></tr>\n";
            }
            s += "</table>\n";
        }
    }

    // Sits at the top level of the JSON, so this section can appear without a Monte Carlo run.
    const Json* rng = page.At("/rng");
    if (rng != nullptr && rng->IsArray() && !rng->Empty()) {
        s += "<h2>Random streams</h2>\n<table>\n<tr><th>stream</th><th>bound</th><th>draws</th>"
             "<th>chi-square</th><th>df</th><th>p-value</th><th>serial correlation</th>"
             "<th>p-value</th></tr>\n";
        for (rapidjson::SizeType i = 0; i < rng->Size(); ++i) {
            const std::string t = "/rng/" + std::to_string(i);
            // The serial correlation borrows the Prob style for its three significant digits:
            // -0.00123 stays readable, where four fixed decimals would cut it to -0.0012.
            s += "<tr><td>" + f(t + "/stream", Style::Text) + "</td><td>" +
                 f(t + "/bound", Style::Integer) + "</td><td>" + f(t + "/draws", Style::Integer) +
                 "</td><td>" + f(t + "/chiSquare", Style::Fixed2) + "</td><td>" +
                 f(t + "/df", Style::Integer) + "</td><td>" + f(t + "/p", Style::Fixed4) +
                 "</td><td>" + f(t + "/serialCorrelation", Style::Prob) + "</td><td>" +
                 f(t + "/serialP", Style::Fixed4) + "</td></tr>\n";
        }
        s += "</table>\n";
    }
    s += "</body>\n</html>\n";
    return s;
}

}  // namespace tools::math
