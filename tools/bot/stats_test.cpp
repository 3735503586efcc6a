/*
 * Checks the histogram and RTP arithmetic against figures computed directly from the samples, then
 * the url parser and both report formats. The statistics tests use fixed seeds, so each run draws
 * the same samples from a given standard library. The report tests build a Report by hand, mostly
 * through twoSets, render it with ToJson and ToText, and look for keys in the parsed JSON and for
 * exact phrases in the text. A change to the wording or number format of the text report therefore
 * has to be made here too.
 */
#include "tools/bot/stats.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "tools/bot/report.h"

namespace {

using tools::bot::LatencyHistogram;

TEST(LatencyHistogram, QuantilesWithinOneBucket) {
    LatencyHistogram h;
    // An empty histogram answers 0 for a quantile.
    EXPECT_EQ(tools::bot::Quantile(h, 0.5), 0u);

    // Small values have a bucket each: exact.
    for (uint64_t v = 1; v <= 50; ++v) {
        tools::bot::Record(h, v);
    }
    // The rank is ceil(0.5 × 50) = 25, and with one sample per value the 25th smallest is 25
    // itself.
    EXPECT_EQ(tools::bot::Quantile(h, 0.5), 25u);
    EXPECT_EQ(tools::bot::Quantile(h, 1), 50u);

    // Spread over many powers of two: every quantile within 1/32 of the exact one.
    LatencyHistogram wide;
    std::mt19937_64 rng(7);
    // A log-normal spread reaches from the linear buckets far into the wide ones, so both branches
    // of the bucket arithmetic are used.
    std::lognormal_distribution<double> dist(7, 2.5);
    std::vector<uint64_t> values;
    for (int i = 0; i < 20000; ++i) {
        values.push_back(static_cast<uint64_t>(dist(rng)));
        tools::bot::Record(wide, values.back());
    }
    std::sort(values.begin(), values.end());
    for (double q : {0.01, 0.5, 0.9, 0.99, 0.999}) {
        // The same rank as in Quantile, less one for the zero-based index: q = 0.5 over 20000
        // samples is values[9999].
        const auto exact = static_cast<double>(
            values[static_cast<size_t>(std::ceil(q * static_cast<double>(values.size()))) - 1]);
        // A bucket above the linear range is at most 1/32 of its lowest value wide and the answer
        // is its midpoint, so the error stays inside this bound.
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
        // Steps of 7 alternate between even and odd, so both histograms get about half the values.
        // The largest, 4998 squared, goes to b, so Merge has to raise a's Max and not just keep
        // it.
        tools::bot::Record(v % 2 ? a : b, v * v);
        tools::bot::Record(all, v * v);
    }
    tools::bot::Merge(a, b);
    // Compares bucket by bucket, which is stricter than comparing quantiles.
    EXPECT_EQ(a.Counts, all.Counts);
    EXPECT_EQ(a.Total, all.Total);
    EXPECT_EQ(a.Max, all.Max);
}

TEST(RtpEstimate, IntervalOfTheRatio) {
    tools::bot::RtpEstimate e;
    // Infinite for want of a stake here; after the first round below it is infinite for want of a
    // second one.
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
    // The parameter is a rate, so the mean win is 1.8 per unit staked. The draw is doubled because
    // every round stakes 2.
    std::exponential_distribution<double> win(1.0 / 1.8);
    double sum = 0;
    double sumSq = 0;
    const int n = 4000;
    for (int i = 0; i < n; ++i) {
        const double w = win(rng) * 2;  // stake 2
        tools::bot::AddRound(equal, 2, w);
        // Splits the same rounds into odd and even halves, to be merged again further down.
        tools::bot::AddRound(i % 2 ? merged : half, 2, w);
        // Dividing by the stake turns each return into bets, the unit in which the ratio estimator
        // reports.
        sum += w / 2;
        sumSq += (w / 2) * (w / 2);
    }
    const double mean = sum / n;
    // The sample variance with n - 1, matching the n (n - 1) divisor in Interval.
    const double sd = std::sqrt((sumSq - n * mean * mean) / (n - 1));
    r = tools::bot::Interval(equal);
    EXPECT_NEAR(r.Rtp, mean, 1e-12);
    EXPECT_NEAR(r.HalfWidth, 1.959963984540054 * sd / std::sqrt(n), 1e-9);
    tools::bot::Merge(merged, half);
    // Near and not equal, because adding the halves separately rounds the floating-point sums
    // differently.
    EXPECT_NEAR(tools::bot::Interval(merged).HalfWidth, r.HalfWidth, 1e-9);
}

TEST(BotReport, ParseUrl) {
    struct Case {
        const char* url;
        bool ok;
        const char* host;
        const char* port;
    };

    // The accepted forms are a plain address, a trailing slash and a bracketed IPv6 host, which
    // comes back without its brackets. The refused ones have another scheme, no scheme, no port,
    // an empty host and a letter in the port.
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
        // Host and port are compared only for accepted urls; the empty strings in the refused
        // cases are placeholders.
        if (c.ok) {
            EXPECT_EQ(host, c.host) << c.url;
            EXPECT_EQ(port, c.port) << c.url;
        }
    }
}

// Two sets: set 0 with two players and two paid rounds of stake 2 returning 1 and 3 (RTP 1),
// set 1 with one player and one round returning 1 (RTP 0.5, too few rounds for an interval).
tools::bot::Report twoSets() {
    tools::bot::Report r;
    r.Url = "http://127.0.0.1:8080";
    r.Sets = {{"a/rtp_90.json", 0.9}, {"b/other.json", 0.5}};
    // Sized to match r.Sets, since the report pairs the two lists by index.
    r.Figures.Sets.resize(2);
    r.Figures.Sets[0].Players = 2;
    tools::bot::AddRound(r.Figures.Sets[0].Rtp, 2, 1);
    tools::bot::AddRound(r.Figures.Sets[0].Rtp, 2, 3);
    r.Figures.Sets[1].Players = 1;
    tools::bot::AddRound(r.Figures.Sets[1].Rtp, 2, 1);
    for (const tools::bot::SetFigures& s : r.Figures.Sets) {
        // Builds the aggregate from the sets, as the report reads it separately: 3 rounds, stake 6
        // and return 5.
        tools::bot::Merge(r.Figures.Rtp, s.Rtp);
    }
    return r;
}

rapidjson::Document parsed(const std::string& json) {
    rapidjson::Document doc;
    doc.Parse(json.c_str());
    // An EXPECT, because gtest's ASSERT macros can't be used in a function that returns a value.
    // Callers therefore assert IsObject themselves before they look up a key.
    EXPECT_FALSE(doc.HasParseError()) << json;
    return doc;
}

TEST(BotReport, EachSetWithItsPlayersAndExactRtp) {
    tools::bot::Report r = twoSets();
    // One sample is enough to make this route appear in both formats.
    tools::bot::Record(r.Figures.Latency[tools::bot::DevReelSet], 120);
    // The aggregate is held against the sets' exact RTPs weighted by stake: (4 × 0.9 + 2 × 0.5)
    // / 6.
    const double mixed = (4 * 0.9 + 2 * 0.5) / 6;
    // Stops the test before the next line would dereference an empty optional.
    ASSERT_TRUE(tools::bot::MixedExactRtp(r).has_value());
    EXPECT_DOUBLE_EQ(*tools::bot::MixedExactRtp(r), mixed);

    const std::string json = tools::bot::ToJson(r);
    const rapidjson::Document doc = parsed(json);
    ASSERT_TRUE(doc.IsObject());
    const rapidjson::Value& rtp = doc["rtp"];
    EXPECT_EQ(rtp["paidRounds"].GetUint64(), 3u);
    // Returns of 1, 3 and 1 over three stakes of 2.
    EXPECT_DOUBLE_EQ(rtp["observed"].GetDouble(), 5.0 / 6);
    EXPECT_DOUBLE_EQ(rtp["exact"].GetDouble(), mixed);
    // The exact figure comes from the mix here, so no single reels file is named.
    EXPECT_FALSE(rtp.HasMember("reels")) << json;
    EXPECT_EQ(doc["latency"]["reelset"]["count"].GetUint64(), 1u);

    const rapidjson::Value& sets = doc["reelSets"];
    ASSERT_TRUE(sets.IsArray() && sets.Size() == 2) << json;
    EXPECT_STREQ(sets[0]["file"].GetString(), "a/rtp_90.json");
    EXPECT_EQ(sets[0]["players"].GetUint64(), 2u);
    EXPECT_EQ(sets[0]["paidRounds"].GetUint64(), 2u);
    EXPECT_DOUBLE_EQ(sets[0]["observed"].GetDouble(), 1);
    // The half-width is 1.96 × √0.25, about 0.98, so the ends are near 0.02 and 1.98.
    EXPECT_LT(sets[0]["low"].GetDouble(), 1);
    EXPECT_GT(sets[0]["high"].GetDouble(), 1);
    EXPECT_DOUBLE_EQ(sets[0]["exact"].GetDouble(), 0.9);
    EXPECT_STREQ(sets[1]["file"].GetString(), "b/other.json");
    EXPECT_EQ(sets[1]["players"].GetUint64(), 1u);
    EXPECT_DOUBLE_EQ(sets[1]["observed"].GetDouble(), 0.5);
    // One round has no finite interval, so its ends are left out of the JSON, while the text below
    // shows "inf".
    EXPECT_FALSE(sets[1].HasMember("low")) << json;
    EXPECT_DOUBLE_EQ(sets[1]["exact"].GetDouble(), 0.5);

    const std::string text = tools::bot::ToText(r);
    // The mix is 4.6 / 6 = 0.76667, rounded to four places.
    EXPECT_NE(text.find("exact 0.7667 for this mix of sets\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n  a/rtp_90.json: 2 players, RTP 1.0000 ± "), std::string::npos) << text;
    EXPECT_NE(text.find("(2 paid rounds), exact 0.9000\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n  b/other.json: 1 players, RTP 0.5000 ± inf (1 paid rounds), "
                        "exact 0.5000\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("reelset"), std::string::npos) << text;
}

TEST(BotReport, OneSetOrNoPlayReportsAsBefore) {
    // One --reels file: its figure beside the aggregate, no per-set part, no reel-set route.
    tools::bot::Report one = twoSets();
    // Only the per-set lists are cleared; the aggregate merged by twoSets keeps its three rounds.
    one.Sets.clear();
    one.Figures.Sets.clear();
    one.ExactRtp = 0.9;
    one.ReelsFile = "a/rtp_90.json";
    EXPECT_FALSE(tools::bot::MixedExactRtp(one).has_value());
    std::string json = tools::bot::ToJson(one);
    rapidjson::Document doc = parsed(json);
    ASSERT_TRUE(doc.IsObject());
    EXPECT_FALSE(doc.HasMember("reelSets")) << json;
    EXPECT_FALSE(doc["latency"].HasMember("reelset")) << json;
    // Seven routes are listed although no latency was recorded for them; only the reel-set route
    // is dropped when unused.
    EXPECT_EQ(doc["latency"].MemberCount(), 7u) << json;
    EXPECT_DOUBLE_EQ(doc["rtp"]["exact"].GetDouble(), 0.9);
    EXPECT_STREQ(doc["rtp"]["reels"].GetString(), "a/rtp_90.json");
    std::string text = tools::bot::ToText(one);
    EXPECT_NE(text.find("choice random), exact 0.9000\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("reelset"), std::string::npos) << text;

    // Two sets but nothing played (the server could not be reached): each set is listed with no
    // players, and the aggregate has no exact figure to stand beside.
    tools::bot::Report none;
    // Figures.Sets is left unfilled, so the report has to fall back to empty figures for each
    // index instead of reading past the end.
    none.Sets = {{"a/rtp_90.json", 0.9}, {"b/other.json", 0.5}};
    EXPECT_FALSE(tools::bot::MixedExactRtp(none).has_value());
    json = tools::bot::ToJson(none);
    doc = parsed(json);
    ASSERT_TRUE(doc.IsObject());
    // With no stake there are no weights, so the mixed figure is missing and the key with it.
    EXPECT_FALSE(doc["rtp"].HasMember("exact")) << json;
    ASSERT_TRUE(doc["reelSets"].IsArray() && doc["reelSets"].Size() == 2) << json;
    EXPECT_EQ(doc["reelSets"][1]["players"].GetUint64(), 0u);
    EXPECT_EQ(doc["reelSets"][1]["paidRounds"].GetUint64(), 0u);
    text = tools::bot::ToText(none);
    EXPECT_NE(text.find("  b/other.json: 0 players"), std::string::npos) << text;
}

TEST(BotReport, SeveralUrlsFollowTheFirst) {
    tools::bot::Report r;
    // The trailing slash must survive into the output, since urls are reported as given and not
    // rebuilt from host and port.
    r.Url = "http://127.0.0.1:8080/";
    r.Opt.Servers = {{"http://127.0.0.1:8080/", "127.0.0.1", "8080"},
                     {"http://10.0.0.2:8081", "10.0.0.2", "8081"}};
    r.Figures.Failovers = 3;
    std::string json = tools::bot::ToJson(r);
    rapidjson::Document doc = parsed(json);
    ASSERT_TRUE(doc.IsObject());
    ASSERT_GE(doc.MemberCount(), 2u);
    // RapidJSON keeps members in document order, so the first member is the first key written.
    EXPECT_STREQ(doc.MemberBegin()->name.GetString(), "url") << json;
    EXPECT_STREQ(doc["url"].GetString(), "http://127.0.0.1:8080/");
    const rapidjson::Value& urls = doc["urls"];
    ASSERT_TRUE(urls.IsArray() && urls.Size() == 2) << json;
    EXPECT_STREQ(urls[0].GetString(), "http://127.0.0.1:8080/");
    EXPECT_STREQ(urls[1].GetString(), "http://10.0.0.2:8081");
    ASSERT_TRUE(doc.HasMember("failovers")) << json;
    EXPECT_EQ(doc["failovers"].GetUint64(), 3u);
    std::string text = tools::bot::ToText(r);
    // rfind with position 0 can match only at the start, so this is a prefix test. The 8 players
    // and 0.0 s are the defaults of a Report whose options and time were not set.
    EXPECT_EQ(text.rfind("kz4-bot against http://127.0.0.1:8080/, http://10.0.0.2:8081: 8 players, "
                         "0.0 s\n",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find("\nfailovers 3 (unanswered requests sent on to the next server)\n"),
              std::string::npos)
        << text;

    // One url: the report as it always was.
    r.Url = "http://127.0.0.1:8080";
    // Failovers is still 3 from above, so its absence below shows that the number of servers
    // decides, not the count.
    r.Opt.Servers = {{"http://127.0.0.1:8080", "127.0.0.1", "8080"}};
    json = tools::bot::ToJson(r);
    doc = parsed(json);
    ASSERT_TRUE(doc.IsObject());
    EXPECT_FALSE(doc.HasMember("urls")) << json;
    EXPECT_FALSE(doc.HasMember("failovers")) << json;
    text = tools::bot::ToText(r);
    EXPECT_EQ(text.find("failovers"), std::string::npos) << text;
    EXPECT_EQ(text.rfind("kz4-bot against http://127.0.0.1:8080: 8 players, 0.0 s\n", 0), 0u)
        << text;
}

}  // namespace
