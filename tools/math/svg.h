#pragma once

#include <cmath>
#include <string>
#include <string_view>

// A small kit for the report page's inline SVG charts: value-to-pixel scales, the plot frame with
// its grid, ticks and titles, and the few marks the charts draw. Everything comes out as SVG text.
namespace tools::math {

// Text made safe inside an element or a quoted attribute of XML or HTML.
std::string Escape(std::string_view s);

// One number formatted with a printf format that takes one double.
std::string Format(const char* format, double v);

// A coordinate in the SVG, to a tenth of a pixel.
std::string Px(double v);

// Maps values to pixels, linearly or on a log scale.
struct Scale {
    double Lo = 0;
    double Hi = 1;
    bool Log = false;
    double From = 0;  // pixel of Lo
    double To = 1;    // pixel of Hi

    double operator()(double v) const {
        const double t = Log ? (std::log10(v) - std::log10(Lo)) / (std::log10(Hi) - std::log10(Lo))
                             : (v - Lo) / (Hi - Lo);
        return From + t * (To - From);
    }
};

// Every chart is one width; the plot area leaves room for tick labels and titles on the left.
inline constexpr double SvgWidth = 760;
inline constexpr double PlotLeft = 76;
inline constexpr double PlotRight = SvgWidth - 20;
inline constexpr double PlotTop = 16;

// The opening tag of a chart of the page's width, with its id and its label for screen readers.
std::string SvgOpen(const std::string& id, double height, const std::string& label);

// How an axis labels its ticks.
enum class Ticks { Plain, Percent, None };

// The plot frame with grid lines, tick labels and axis titles: decades on a log scale, about five
// round steps on a linear one.
std::string Axes(const Scale& x,
                 const Scale& y,
                 const std::string& xTitle,
                 const std::string& yTitle,
                 Ticks xTicks = Ticks::Plain,
                 Ticks yTicks = Ticks::Plain);

// A filled rectangle; a negative width or height is drawn as 0, which SVG allows.
std::string Rect(double x, double y, double w, double h, const char* fill);

}  // namespace tools::math
