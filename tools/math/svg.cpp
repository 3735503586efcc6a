/*
 * Builds the report's chart parts as strings of SVG text, which the caller joins in drawing order.
 * Axes takes round values from ticks, places them with the two scales and labels them through
 * tickText. Numbers pass through Format, coordinates by way of Px, and labels and titles through
 * Escape. No state is kept between calls.
 */
#include "tools/math/svg.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace tools::math {

namespace {

std::string tickLabel(double v) {
    // Zero is kept out of the power form because its logarithm is minus infinity. A decade such as
    // 1000000 becomes 1e6.
    if (v != 0 && (std::fabs(v) >= 1e5 || std::fabs(v) < 1e-3)) {
        return Format("1e%.0f", std::log10(std::fabs(v)));
    }
    return Format("%g", v);
}

// Tick values: decades on a log scale, about five round steps on a linear one.
std::vector<double> ticks(const Scale& s) {
    std::vector<double> out;
    if (s.Log) {
        // A log scale needs Lo above 0. From 2 to 900 the logarithms are about 0.30 and 2.95, so
        // the exponents run from 1 to 2 and the ticks are 10 and 100.
        const auto first = static_cast<int>(std::ceil(std::log10(s.Lo) - 1e-9));
        const auto last = static_cast<int>(std::floor(std::log10(s.Hi) + 1e-9));
        for (int e = first; e <= last; ++e) {
            out.push_back(std::pow(10, e));
        }
        return out;
    }
    // Needs Hi above Lo. From -4 to 4, raw is 1.6 and mag 1, so the ratio 1.6 picks a step of 2.
    const double raw = (s.Hi - s.Lo) / 5;
    const double mag = std::pow(10, std::floor(std::log10(raw)));
    const double step = raw / mag < 1.5   ? mag
                        : raw / mag < 3.5 ? 2 * mag
                        : raw / mag < 7.5 ? 5 * mag
                                          : 10 * mag;
    // The slack is a billionth of a step; without it a quotient a hair over a whole number would
    // round up and lose the tick at the low end.
    const auto first = static_cast<int64_t>(std::ceil(s.Lo / step - 1e-9));
    const auto last = static_cast<int64_t>(std::floor(s.Hi / step + 1e-9));
    // Multiplying a whole k, instead of adding step repeatedly, keeps errors from piling up and
    // makes the middle tick of -4 to 4 exactly 0.
    for (int64_t k = first; k <= last; ++k) {
        out.push_back(static_cast<double>(k) * step);
    }
    return out;
}

std::string tickText(double t, Ticks style) {
    return style == Ticks::Percent ? Format("%g%%", std::round(t * 1e6) / 1e4) : tickLabel(t);
}

}  // namespace

std::string Escape(std::string_view s) {
    std::string out;
    // Working through the input one character at a time means the ampersand of an entity just
    // written is not escaped again.
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string Format(const char* format, double v) {
    // The format must take exactly one double; text beyond 63 characters is cut off.
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

std::string Px(double v) {
    return Format("%.1f", v);
}

// The viewBox matches the width and height, so one unit is one pixel. The id goes in as given, and
// the caller adds the closing tag.
std::string SvgOpen(const std::string& id, double height, const std::string& label) {
    return "<svg id=\"" + id + "\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" + Px(SvgWidth) +
           "\" height=\"" + Px(height) + "\" viewBox=\"0 0 " + Px(SvgWidth) + " " + Px(height) +
           "\" role=\"img\" aria-label=\"" + Escape(label) + "\">\n";
}

// SVG's y grows downward, so y.From, the pixel of the lowest value, is the bottom edge and must
// exceed y.To for a positive frame height.
std::string Axes(const Scale& x,
                 const Scale& y,
                 const std::string& xTitle,
                 const std::string& yTitle,
                 Ticks xTicks,
                 Ticks yTicks) {
    std::string s;
    // Ticks::None drops the grid lines along with the labels.
    for (double t : xTicks == Ticks::None ? std::vector<double>{} : ticks(x)) {
        s += "<line class=\"grid\" x1=\"" + Px(x(t)) + "\" x2=\"" + Px(x(t)) + "\" y1=\"" +
             Px(y.To) + "\" y2=\"" + Px(y.From) + "\"/>";
        s += "<text class=\"tick\" x=\"" + Px(x(t)) + "\" y=\"" + Px(y.From + 16) +
             "\" text-anchor=\"middle\">" + tickText(t, xTicks) + "</text>\n";
    }
    for (double t : yTicks == Ticks::None ? std::vector<double>{} : ticks(y)) {
        s += "<line class=\"grid\" x1=\"" + Px(x.From) + "\" x2=\"" + Px(x.To) + "\" y1=\"" +
             Px(y(t)) + "\" y2=\"" + Px(y(t)) + "\"/>";
        s += "<text class=\"tick\" x=\"" + Px(x.From - 6) + "\" y=\"" + Px(y(t) + 4) +
             "\" text-anchor=\"end\">" + tickText(t, yTicks) + "</text>\n";
    }
    s += "<rect class=\"frame\" x=\"" + Px(x.From) + "\" y=\"" + Px(y.To) + "\" width=\"" +
         Px(x.To - x.From) + "\" height=\"" + Px(y.From - y.To) + "\"/>\n";
    s += "<text class=\"title\" x=\"" + Px((x.From + x.To) / 2) + "\" y=\"" + Px(y.From + 34) +
         "\" text-anchor=\"middle\">" + Escape(xTitle) + "</text>\n";
    // The origin moves to the axis's middle before turning, so the centred title reads upward
    // around that point.
    s += "<text class=\"title\" transform=\"translate(16," + Px((y.From + y.To) / 2) +
         ") rotate(-90)\" text-anchor=\"middle\">" + Escape(yTitle) + "</text>\n";
    return s;
}

// Clamping leaves x and y alone, so a negative size makes the rectangle vanish instead of
// extending the other way.
std::string Rect(double x, double y, double w, double h, const char* fill) {
    return "<rect x=\"" + Px(x) + "\" y=\"" + Px(y) + "\" width=\"" + Px(std::max(w, 0.0)) +
           "\" height=\"" + Px(std::max(h, 0.0)) + "\" fill=\"" + fill + "\"/>";
}

}  // namespace tools::math
