#include "tools/math/stats.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pcg_random.hpp>

#include "lib/slots/random/random_item.h"
#include "tools/math/rng.h"

namespace tools::math {
namespace {

// Reference values of the chi-square upper tail (tables, and closed forms for df 2: e^(-x/2)).
TEST(Stats, ChiSquarePMatchesKnownValues) {
    struct Case {
        double X;
        double Df;
        double P;
    };

    const std::vector<Case> cases = {
        {3.841458820694124, 1, 0.05},    {6.634896601021214, 1, 0.01},
        {18.307038053275146, 10, 0.05},  {2.0, 2, std::exp(-1.0)},
        {40.0, 2, std::exp(-20.0)},      {0.0, 5, 1.0},
        {124.34211340400407, 100, 0.05},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(ChiSquareP(c.X, c.Df), c.P, 1e-8 * c.P) << "x " << c.X << " df " << c.Df;
    }
    // Large df, as a column of thousands of stops gives: the median is about df (1 - 2/(9 df))^3.
    const double df = 4805;
    EXPECT_NEAR(ChiSquareP(df * std::pow(1 - 2 / (9 * df), 3), df), 0.5, 1e-3);
    EXPECT_NEAR(GammaQ(1, 3), std::exp(-3.0), 1e-14);
}

TEST(Stats, ChiSquareTestMergesSparseCellsAndFindsABias) {
    // Cells 0 and 1 (expected 2 and 3) merge into one of 5; the statistic is then exact.
    const ChiSquare merged = ChiSquareTest({1, 4, 30, 65}, {0.02, 0.03, 0.25, 0.70});
    EXPECT_EQ(merged.Df, 2);
    EXPECT_NEAR(merged.Statistic, 0 + 25.0 / 25 + 25.0 / 70, 1e-12);
    EXPECT_NEAR(merged.P, std::exp(-merged.Statistic / 2), 1e-12);

    // A cell of probability 0 that was drawn cannot pass.
    EXPECT_EQ(ChiSquareTest({500, 500, 1}, {0.5, 0.5, 0}).P, 0);
    EXPECT_GT(ChiSquareTest({500, 500, 0}, {0.5, 0.5, 0}).P, 0.9);
    // Too few draws for two cells of five: no test, nothing rejected.
    const ChiSquare none = ChiSquareTest({2, 2}, {0.5, 0.5});
    EXPECT_EQ(none.Df, 0);
    EXPECT_EQ(none.P, 1);

    pcg64 gen(5);
    std::vector<uint64_t> fair(10, 0);
    std::vector<uint64_t> biased(10, 0);
    for (int i = 0; i < 100000; ++i) {
        ++fair[gen(10)];
        // One value in a hundred moved from cell 9 to cell 0.
        const uint64_t v = gen(10);
        ++biased[v == 9 && gen(10) == 0 ? 0 : v];
    }
    const std::vector<double> uniform(10, 0.1);
    EXPECT_GT(ChiSquareTest(fair, uniform).P, 1e-3);
    EXPECT_LT(ChiSquareTest(biased, uniform).P, 1e-6);
}

TEST(Stats, SerialCorrelationTellsIndependentFromCorrelatedValues) {
    pcg64 gen(9);
    std::vector<double> independent;
    std::vector<double> walk;  // each value leans on the one before it
    double last = 0.5;
    for (int i = 0; i < 20000; ++i) {
        independent.push_back(static_cast<double>(gen(1000000)) / 1e6);
        last = 0.9 * last + 0.1 * static_cast<double>(gen(1000000)) / 1e6;
        walk.push_back(last);
    }
    const SerialCorrelation ok = SerialCorrelationTest(independent);
    EXPECT_LT(std::fabs(ok.Coefficient), 0.03);
    EXPECT_GT(ok.P, 1e-3);
    const SerialCorrelation bad = SerialCorrelationTest(walk);
    EXPECT_GT(bad.Coefficient, 0.8);
    EXPECT_LT(bad.P, 1e-12);
    EXPECT_EQ(SerialCorrelationTest({0.3, 0.3, 0.3, 0.3, 0.3}).P, 0);
}

// The raw output of the fallback generator is the server's fallback sequence after start.
TEST(RandomStreams, RawOutputIsTheGeneratorsOwn) {
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    ASSERT_TRUE(WriteRawStream("fallback", 20, out));
    std::rewind(out);
    unsigned char bytes[32] = {};
    ASSERT_EQ(std::fread(bytes, 1, sizeof bytes, out), 20u);
    std::fclose(out);
    slots::random::Pcg128 g;
    uint64_t v = 0;
    for (size_t i = 0; i < 20; ++i) {
        if (i % 8 == 0) {
            v = slots::random::Next(g);
        }
        EXPECT_EQ(bytes[i], static_cast<unsigned char>(v >> (8 * (i % 8)))) << "byte " << i;
    }

    // A production stream gives exactly the bytes asked for; an unknown name is refused.
    std::FILE* col = std::tmpfile();
    ASSERT_TRUE(WriteRawStream("RealAxisCol3", 13, col));
    EXPECT_EQ(std::ftell(col), 13);
    std::fclose(col);
    EXPECT_THROW(WriteRawStream("RealAxisCol9", 8, stdout), std::runtime_error);
}

TEST(RandomStreams, ServedStreamsPassTheirOwnTests) {
    kz4::config::AxisConfig cfg;
    cfg.Reels.push_back(kz4::config::newAxisWeight({{1}, {1}, {1}, {1}, {1}},
                                                   {{300}, {257}, {64}, {1000}, {7}}, 3));
    const std::vector<RngTest> tests = TestServedStreams(cfg, 60000);
    ASSERT_EQ(tests.size(), 6u);
    EXPECT_EQ(tests[1].Stream, "RealAxisCol2");
    EXPECT_EQ(tests[1].Bound, 257);
    EXPECT_EQ(tests[5].Stream, "fallback");
    for (const RngTest& t : tests) {
        SCOPED_TRACE(t.Stream);
        EXPECT_EQ(t.Draws, 60000u);
        EXPECT_EQ(t.Uniform.Df, t.Bound - 1);
        // Seeded from the clock, so only a gross failure is asserted.
        EXPECT_GT(t.Uniform.P, 1e-6);
        EXPECT_GT(t.Serial.P, 1e-6);
    }
    // A bound past the cell limit is grouped into equal ranges of values.
    const RngTest wide = TestStream("fallback", int64_t{1} << 40, 200000);
    // 65536 ranges expected about three times each, merged in pairs.
    EXPECT_EQ(wide.Uniform.Df, 32767);
    EXPECT_GT(wide.Uniform.P, 1e-6);
}

}  // namespace
}  // namespace tools::math
