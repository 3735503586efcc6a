#include "tools/bot/stats.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "tools/bot/report.h"

namespace {

using tools::bot::LatencyHistogram;

TEST(LatencyHistogram, QuantilesWithinOneBucket) {
    LatencyHistogram h;
    EXPECT_EQ(tools::bot::Quantile(h, 0.5), 0u);

    // Small values have a bucket each: exact.
    for (uint64_t v = 1; v <= 50; ++v) {
        tools::bot::Record(h, v);
    }
    EXPECT_EQ(tools::bot::Quantile(h, 0.5), 25u);
    EXPECT_EQ(tools::bot::Quantile(h, 1), 50u);

    // Spread over many powers of two: every quantile within 1/32 of the exact one.
    LatencyHistogram wide;
    std::mt19937_64 rng(7);
    std::lognormal_distribution<double> dist(7, 2.5);
    std::vector<uint64_t> values;
    for (int i = 0; i < 20000; ++i) {
        values.push_back(static_cast<uint64_t>(dist(rng)));
        tools::bot::Record(wide, values.back());
    }
    std::sort(values.begin(), values.end());
    for (double q : {0.01, 0.5, 0.9, 0.99, 0.999}) {
        const auto exact = static_cast<double>(
            values[static_cast<size_t>(std::ceil(q * static_cast<double>(values.size()))) - 1]);
        EXPECT_NEAR(static_cast<double>(tools::bot::Quantile(wide, q)), exact, exact / 32 + 1) << q;
    }
    EXPECT_EQ(wide.Max, values.back());
    EXPECT_LE(tools::bot::Quantile(wide, 1), values.back());

    // The largest values have buckets too.
    tools::bot::Record(wide, UINT64_MAX);
    EXPECT_EQ(tools::bot::Quantile(wide, 1), UINT64_MAX);
}

TEST(LatencyHistogram, MergeEqualsRecordingEverything) {
    LatencyHistogram a;
    LatencyHistogram b;
    LatencyHistogram all;
    for (uint64_t v = 0; v < 5000; v += 7) {
        tools::bot::Record(v % 2 ? a : b, v * v);
        tools::bot::Record(all, v * v);
    }
    tools::bot::Merge(a, b);
    EXPECT_EQ(a.Counts, all.Counts);
    EXPECT_EQ(a.Total, all.Total);
    EXPECT_EQ(a.Max, all.Max);
}

TEST(RtpEstimate, IntervalOfTheRatio) {
    tools::bot::RtpEstimate e;
    EXPECT_TRUE(std::isinf(tools::bot::Interval(e).HalfWidth));
    tools::bot::AddRound(e, 1, 0);
    EXPECT_TRUE(std::isinf(tools::bot::Interval(e).HalfWidth));
    tools::bot::AddRound(e, 1, 2);
    // Returns 0 and 2 on stakes of 1: ratio 1, residual variance 2 / (2 × 1).
    auto r = tools::bot::Interval(e);
    EXPECT_DOUBLE_EQ(r.Rtp, 1);
    EXPECT_NEAR(r.HalfWidth, 1.959963984540054, 1e-12);

    // With equal stakes the interval is the mean's: mean ± 1.96 s / √n, in bets.
    tools::bot::RtpEstimate equal;
    tools::bot::RtpEstimate merged;
    tools::bot::RtpEstimate half;
    std::mt19937_64 rng(3);
    std::exponential_distribution<double> win(1.0 / 1.8);
    double sum = 0;
    double sumSq = 0;
    const int n = 4000;
    for (int i = 0; i < n; ++i) {
        const double w = win(rng) * 2;  // stake 2
        tools::bot::AddRound(equal, 2, w);
        tools::bot::AddRound(i % 2 ? merged : half, 2, w);
        sum += w / 2;
        sumSq += (w / 2) * (w / 2);
    }
    const double mean = sum / n;
    const double sd = std::sqrt((sumSq - n * mean * mean) / (n - 1));
    r = tools::bot::Interval(equal);
    EXPECT_NEAR(r.Rtp, mean, 1e-12);
    EXPECT_NEAR(r.HalfWidth, 1.959963984540054 * sd / std::sqrt(n), 1e-9);
    tools::bot::Merge(merged, half);
    EXPECT_NEAR(tools::bot::Interval(merged).HalfWidth, r.HalfWidth, 1e-9);
}

TEST(BotReport, ParseUrl) {
    struct Case {
        const char* url;
        bool ok;
        const char* host;
        const char* port;
    };

    const Case cases[] = {
        {"http://127.0.0.1:8080", true, "127.0.0.1", "8080"},
        {"http://localhost:80/", true, "localhost", "80"},
        {"http://[::1]:9000", true, "::1", "9000"},
        {"https://127.0.0.1:8080", false, "", ""},
        {"127.0.0.1:8080", false, "", ""},
        {"http://127.0.0.1", false, "", ""},
        {"http://:8080", false, "", ""},
        {"http://127.0.0.1:80x", false, "", ""},
    };
    for (const Case& c : cases) {
        std::string host;
        std::string port;
        EXPECT_EQ(tools::bot::ParseUrl(c.url, host, port), c.ok) << c.url;
        if (c.ok) {
            EXPECT_EQ(host, c.host) << c.url;
            EXPECT_EQ(port, c.port) << c.url;
        }
    }
}

}  // namespace
