#include "tools/math/svg.h"

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tools::math {
namespace {

// The x axis's tick labels of the plot frame, left to right, and the pixel of each.
struct XTicks {
    std::vector<std::string> Labels;
    std::vector<double> Pixels;
};

XTicks xTicksOf(const Scale& x, Ticks style) {
    const std::string svg =
        Axes(x, Scale{-1, 1, false, 250, PlotTop}, "x", "y", style, Ticks::None);
    static const std::regex tick(R"re(<text class="tick" x="([-0-9.]+)"[^>]*>([^<]*)</text>)re");
    XTicks out;
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), tick); it != std::sregex_iterator();
         ++it) {
        out.Pixels.push_back(std::stod((*it)[1]));
        out.Labels.push_back((*it)[2]);
    }
    return out;
}

// An axis labels every round value of its range and no other: decades on a log scale, steps of
// 1, 2 or 5 times a power of ten on a linear one. A range's ends that are round values only up
// to rounding (0.14 / 0.02 is just over 7, 0.7 / 0.1 just under 7) still get their ticks.
TEST(Svg, AxesTickEveryRoundValueOfTheRange) {
    struct Case {
        const char* Name;
        Scale X;
        Ticks Style;
        std::vector<std::string> Labels;
    };

    const std::vector<Case> cases = {
        {"unit",
         {0, 1, false, PlotLeft, PlotRight},
         Ticks::Plain,
         {"0", "0.2", "0.4", "0.6", "0.8", "1"}},
        {"low end round only up to rounding",
         {0.14, 0.24, false, PlotLeft, PlotRight},
         Ticks::Percent,
         {"14%", "16%", "18%", "20%", "22%", "24%"}},
        {"high end round only up to rounding",
         {0.3, 0.7, false, PlotLeft, PlotRight},
         Ticks::Percent,
         {"30%", "40%", "50%", "60%", "70%"}},
        {"negative to positive",
         {-4, 4, false, PlotLeft, PlotRight},
         Ticks::Plain,
         {"-4", "-2", "0", "2", "4"}},
        {"step of five",
         {0, 0.25, false, PlotLeft, PlotRight},
         Ticks::Percent,
         {"0%", "5%", "10%", "15%", "20%", "25%"}},
        {"decades, large ones as powers",
         {1, 1e6, true, PlotLeft, PlotRight},
         Ticks::Plain,
         {"1", "10", "100", "1000", "10000", "1e5", "1e6"}},
        {"decades, small ones as powers",
         {1e-5, 1, true, PlotLeft, PlotRight},
         Ticks::Plain,
         {"1e-5", "1e-4", "0.001", "0.01", "0.1", "1"}},
        {"ends between decades", {2, 900, true, PlotLeft, PlotRight}, Ticks::Plain, {"10", "100"}},
    };
    for (const Case& c : cases) {
        const XTicks got = xTicksOf(c.X, c.Style);
        EXPECT_EQ(got.Labels, c.Labels) << c.Name;
    }
    EXPECT_TRUE(xTicksOf({0, 1, false, PlotLeft, PlotRight}, Ticks::None).Labels.empty());
}

// Ticks sit where the scale puts their values: the range's ends on the frame's edges, and a log
// scale's decades evenly apart.
TEST(Svg, TicksSitWhereTheScalePutsThem) {
    const XTicks linear = xTicksOf({-4, 4, false, PlotLeft, PlotRight}, Ticks::Plain);
    ASSERT_EQ(linear.Pixels.size(), 5u);
    EXPECT_DOUBLE_EQ(linear.Pixels.front(), PlotLeft);
    EXPECT_DOUBLE_EQ(linear.Pixels[2], (PlotLeft + PlotRight) / 2);
    EXPECT_DOUBLE_EQ(linear.Pixels.back(), PlotRight);

    const XTicks log = xTicksOf({1, 1e4, true, 100, 500}, Ticks::Plain);
    EXPECT_EQ(log.Pixels, (std::vector<double>{100, 200, 300, 400, 500}));
}

}  // namespace
}  // namespace tools::math
