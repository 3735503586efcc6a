#include "tools/math/report.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <numeric>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <png.h>
#include <rapidjson/document.h>
#include <rapidjson/pointer.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "lib/slots/random/random_item.h"
#include "lib/utils/digest.h"
#include "src/KZ4/analysis/analysis_testing.h"
#include "src/KZ4/analysis/exact.h"
#include "src/KZ4/config/axis.h"
#include "src/KZ4/json/json.h"
#include "src/KZ4/method/handle/spin_engine.h"
#include "tools/math/html.h"
#include "tools/math/monte_carlo.h"
#include "tools/math/rng.h"

namespace tools::math {
namespace {

using kz4::config::AxisConfig;

const std::filesystem::path shippedFile =
    std::filesystem::path(__FILE__).parent_path() / "../../config/kz4/rtp_90.json";

AxisConfig loadShipped() {
    auto reels = kz4::config::ReadAxisConfig(shippedFile);
    if (!reels) {
        throw std::runtime_error(reels.Error());
    }
    return std::move(reels).Value();
}

// A small base set with runs of 3, 4 and 5 columns, wilds in columns 1 to 4 (one column showing
// two matching cells), scatter runs, a stop of weight 0 and unequal weights.
AxisConfig smallBase() {
    AxisConfig cfg;
    cfg.Reels.push_back(kz4::config::newAxisWeight(
        {{13, 1, 7, 3, 5},
         {1, 12, 13, 3, 7},
         {3, 1, 13, 7, 12, 2},
         {7, 3, 12, 1, 5},
         {1, 7, 3, 13, 12}},
        {{1, 1, 3, 2, 2}, {1, 1, 1, 4, 2}, {2, 2, 1, 1, 1, 3}, {1, 1, 1, 1, 0}, {1, 1, 2, 1, 1}},
        3));
    cfg.FuMulPro = {{1, 1}};
    cfg.Weight = 1;
    return cfg;
}

// Every window of the base set played through the server's spin engine: pay units -> probability.
std::map<int64_t, double> engineDistribution(const AxisConfig& cfg) {
    const std::array<int64_t, kz4::config::Columns>* stops = nullptr;  // the combination played
    const kz4::method::handle::SpinDraws draws{
        .Column = [&](int64_t, std::string_view name) { return (*stops)[name.back() - '1']; },
        .Pro = [](int64_t) { return int64_t{0}; },
    };
    std::map<int64_t, double> dist;
    kz4::analysis::testing::forEachStopCombination(
        cfg.Reels[0], [&](const auto& combination, double prob) {
            stops = &combination;
            auto out = kz4::method::handle::PlaySpin(cfg, 0, {}, 0, 0, 1.0, 0, draws);
            ASSERT_TRUE(out.has_value());
            dist[std::llround(out->Win * 30)] += prob;
        });
    return dist;
}

TEST(WinDistribution, MatchesEveryWindowThroughTheEngine) {
    const AxisConfig cfg = smallBase();
    const std::map<int64_t, double> exact = analysis::WinDistribution(cfg.Reels[0]);
    const std::map<int64_t, double> engine = engineDistribution(cfg);
    ASSERT_GT(engine.size(), 5u);
    ASSERT_EQ(exact.size(), engine.size());
    for (const auto& [pay, p] : engine) {
        ASSERT_TRUE(exact.count(pay)) << "pay " << pay;
        EXPECT_NEAR(exact.at(pay), p, 1e-12) << "pay " << pay;
    }
    // Exceedance counts the threshold itself: 10 bets are 300 pay units.
    std::map<int64_t, double> tail = {{0, 0.5}, {299, 0.25}, {300, 0.125}, {30000, 0.125}};
    EXPECT_DOUBLE_EQ(analysis::ProbAtLeast(tail, 10), 0.25);
    EXPECT_DOUBLE_EQ(analysis::ProbAtLeast(tail, 1000), 0.125);
    EXPECT_DOUBLE_EQ(analysis::ProbAtLeast(tail, 1001), 0);
}

// The shipped file: the distribution agrees with the figures summed another way, and the
// sources of every choice add up to its RTP with the scatter's part where the engine puts it.
TEST(WinDistribution, AgreesWithTheExactFiguresOfTheShippedFile) {
    const AxisConfig cfg = loadShipped();
    const analysis::ExactReport e = analysis::AnalyseConfig(cfg);
    const std::map<int64_t, double> dist = analysis::WinDistribution(cfg.Reels[0]);
    double total = 0;
    double mean = 0;
    double square = 0;
    for (const auto& [pay, p] : dist) {
        total += p;
        mean += p * static_cast<double>(pay) / 30;
        square += p * static_cast<double>(pay * pay) / 900;
    }
    EXPECT_NEAR(total, 1, 1e-12);
    EXPECT_NEAR(mean, e.BaseRtp, 1e-12);
    EXPECT_NEAR(std::sqrt(square - mean * mean), e.BaseStdDev, 1e-9);
    EXPECT_NEAR(1 - dist.at(0), e.Base.HitProb, 1e-12);

    for (const analysis::ChoiceFigures& c : e.Choices) {
        EXPECT_NEAR(c.Sources.Total(), c.Rtp, 1e-12) << "choice " << c.Choice;
        EXPECT_NEAR(c.Sources.FreeGames(), c.FeatureRtp, 1e-12) << "choice " << c.Choice;
        EXPECT_GT(c.Sources.FreeScatter, 0);
        EXPECT_GT(c.Sources.WildMultiplier, 0);
    }
    EXPECT_NEAR(e.RandomSources.Total(), e.RandomRtp, 1e-12);
    EXPECT_NEAR(e.RandomSources.BaseWays + e.RandomSources.BaseScatter, e.BaseRtp, 1e-12);
}

// The scatter's part of a set's pay, against the engine: scatter runs are scored from column 0
// without the wild, so they pay the same once every other cell shows symbols that make no run
// (1 in column 0, 2 elsewhere), and then the engine pays nothing else.
TEST(WinDistribution, ScatterPayIsTheScatterRunsPart) {
    AxisConfig cfg = smallBase();
    const analysis::SetFigures with = analysis::AnalyseSet(cfg.Reels[0], false);
    ASSERT_GT(with.MeanScatterPay, 0);
    ASSERT_GT(with.MeanPay, with.MeanScatterPay);
    for (size_t c = 0; c < 5; ++c) {
        for (int64_t& sym : cfg.Reels[0].Reel[c]) {
            sym = sym == 13 ? 13 : (c == 0 ? 1 : 2);
        }
    }
    double engineMean = 0;
    for (const auto& [pay, p] : engineDistribution(cfg)) {
        engineMean += p * static_cast<double>(pay);
    }
    EXPECT_NEAR(with.MeanScatterPay, engineMean, 1e-9);
    const analysis::SetFigures scatterOnly = analysis::AnalyseSet(cfg.Reels[0], false);
    EXPECT_NEAR(scatterOnly.MeanScatterPay, scatterOnly.MeanPay, 1e-12);
}

// The detail of a Monte Carlo run: the counts add up to the run's own sums.
TEST(MonteCarloDetail, CountsAddUpToTheRun) {
    const AxisConfig cfg = loadShipped();
    const McResult r = RunMonteCarlo(
        cfg,
        {.Spins = 30001, .Policy = 0, .Threads = 2, .Seed = 21, .Detail = true, .TracePoints = 40});
    // Five columns per spin: every paid spin on the base set (quick reject or not), every free
    // spin on its choice's set.
    ASSERT_EQ(r.Stops.size(), cfg.Reels.size());
    std::vector<uint64_t> draws(r.Stops.size(), 0);
    for (size_t set = 0; set < r.Stops.size(); ++set) {
        for (const auto& column : r.Stops[set]) {
            for (uint64_t n : column) {
                draws[set] += n;
            }
        }
    }
    EXPECT_EQ(draws[0], 5 * r.Spins);
    EXPECT_EQ(std::accumulate(draws.begin() + 1, draws.end(), uint64_t{0}), 5 * r.FreeSpins);
    EXPECT_GT(r.FreeSpins, 0u);

    uint64_t spins = 0;
    double base = 0;
    for (const auto& [pay, n] : r.BaseWins) {
        spins += n;
        base += static_cast<double>(pay * static_cast<int64_t>(n)) / 30;
    }
    EXPECT_EQ(spins, r.Spins);
    EXPECT_NEAR(base, r.BaseWin, 1e-6);
    EXPECT_EQ(r.Spins - r.BaseWins.at(0), r.Hits);
    double total = 0;
    for (const auto& [pay, n] : r.TotalWins) {
        total += static_cast<double>(pay * static_cast<int64_t>(n)) / 30;
    }
    EXPECT_NEAR(total, r.TotalWin, 1e-6);
    EXPECT_NEAR(static_cast<double>(r.TotalWins.rbegin()->first) / 30, r.MaxWin, 1e-9);

    ASSERT_EQ(r.Trace.size(), 40u);
    EXPECT_EQ(r.Trace.back().Spins, r.Spins);
    EXPECT_DOUBLE_EQ(r.Trace.back().TotalWin, r.TotalWin);
    for (size_t k = 1; k < r.Trace.size(); ++k) {
        EXPECT_GE(r.Trace[k].Spins, r.Trace[k - 1].Spins);
        EXPECT_GE(r.Trace[k].TotalWin, r.Trace[k - 1].TotalWin);
    }
}

// The stop test finds stops drawn against other weights than the column's.
TEST(MonteCarloDetail, StopTestFindsDrawsThatDoNotFollowTheWeights) {
    AxisConfig cfg = loadShipped();
    const McResult r =
        RunMonteCarlo(cfg, {.Spins = 40000, .Policy = 1, .Threads = 1, .Seed = 8, .Detail = true});
    const std::vector<StopTest> fair = TestStops(cfg, r);
    // The base set and choice 1's set; no other set was drawn.
    ASSERT_EQ(fair.size(), 10u);
    for (const StopTest& t : fair) {
        EXPECT_GT(t.Fit.P, 1e-5) << "set " << t.Set << " column " << t.Column;
        EXPECT_GT(t.Fit.Df, 10);
    }
    // The same draws judged against weights that favour the first half of column 1's strip.
    std::vector<int64_t>& weights = cfg.Reels[0].ReelWeight[0];
    for (size_t i = 0; i < weights.size() / 2; ++i) {
        weights[i] = weights[i] * 6 / 5;
    }
    cfg.Reels[0].AllWeight[0] = *kz4::config::CheckedSum(weights);
    EXPECT_LT(TestStops(cfg, r)[0].Fit.P, 1e-6);
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string jsonText(const rapidjson::Value& v) {
    if (v.IsString()) {
        return v.GetString();
    }
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    v.Accept(w);
    return {buf.GetString(), buf.GetSize()};
}

std::string unescape(std::string s) {
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"&quot;", "\""}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}}) {
        for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + 1)) {
            s.replace(at, from.size(), to);
        }
    }
    return s;
}

// Every figure of the page names a place in the JSON that holds its value, and shows that value
// rounded. Returns the pointers seen.
std::set<std::string> expectFiguresOfJson(const std::string& html, const std::string& json) {
    rapidjson::Document doc;
    doc.Parse(json.c_str());
    EXPECT_FALSE(doc.HasParseError());
    const std::regex figure(
        R"re(<span class="n" data-json="([^"]*)" data-value="([^"]*)">([^<]*)</span>)re");
    std::set<std::string> seen;
    for (auto it = std::sregex_iterator(html.begin(), html.end(), figure);
         it != std::sregex_iterator(); ++it) {
        const std::string pointer = unescape((*it)[1]);
        const std::string value = unescape((*it)[2]);
        const std::string text = unescape((*it)[3]);
        SCOPED_TRACE(pointer + " shown as " + text);
        seen.insert(pointer);
        const rapidjson::Value* v = rapidjson::Pointer(pointer.c_str()).Get(doc);
        if (v == nullptr) {
            ADD_FAILURE() << "not in the JSON";
            continue;
        }
        EXPECT_EQ(value, jsonText(*v));
        if (v->IsNull()) {
            EXPECT_EQ(text, "∞");
        } else if (v->IsString()) {
            EXPECT_EQ(text, v->GetString());
        } else if (text.rfind("1 in ", 0) == 0) {
            EXPECT_NEAR(std::stod(text.substr(5)), 1 / v->GetDouble(), 0.05 + 1e-9);
        } else {
            // The shown digits are the value rounded: to the last decimal shown, or to three
            // significant digits in exponent form.
            const double shown = std::stod(text);
            const double value = v->GetDouble() * (text.back() == '%' ? 100 : 1);
            const size_t dot = text.find('.');
            const size_t end = text.find_first_of("e%");
            const int decimals =
                dot == std::string::npos
                    ? 0
                    : static_cast<int>((end == std::string::npos ? text.size() : end) - dot - 1);
            const double tolerance = text.find('e') != std::string::npos
                                         ? 5e-3 * std::fabs(value)
                                         : 0.5 * std::pow(10, -decimals) + 1e-12;
            EXPECT_NEAR(shown, value, tolerance);
        }
    }
    return seen;
}

// Figures the page must show.
const std::vector<std::string> requiredFigures = {
    "/sha256",
    "/version",
    "/exact/base/rtp",
    "/exact/base/stdDev",
    "/exact/base/hitFrequency",
    "/exact/choices/4/rtpMin",
    "/exact/choices/4/rtpMax",
    "/exact/distribution/atLeast/0/prob",
    "/exact/distribution/atLeast/3/prob",
    "/exact/choices/0/sources/fuPrize",
    "/exact/randomSources/wildMultiplier",
    "/monteCarlo/rtp",
    "/monteCarlo/rtpHalfWidth95",
    "/monteCarlo/exactRtp",
    "/monteCarlo/maxWin",
    "/monteCarlo/stdDev",
    "/monteCarlo/hitFrequency",
    "/monteCarlo/atLeast/1/prob",
    "/monteCarlo/stops/0/p",
    "/rng/0/p",
    "/rng/5/serialP",
};

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

Report shippedReport(uint64_t spins) {
    const AxisConfig cfg = loadShipped();
    Report r;
    r.File = "config/kz4/rtp_90.json";
    r.Sha256 = utils::FileSha256(shippedFile).Value();
    r.Exact = analysis::AnalyseConfig(cfg);
    r.BaseWins = analysis::WinDistribution(cfg.Reels[0]);
    r.McRun = {
        .Spins = spins, .Policy = 1, .Threads = 2, .Seed = 5, .Detail = true, .TracePoints = 60};
    r.Mc = RunMonteCarlo(cfg, r.McRun);
    r.Stops = TestStops(cfg, *r.Mc);
    r.Rng = TestServedStreams(cfg, 20000);
    return r;
}

TEST(HtmlReport, ShowsTheNumbersOfTheJson) {
    Report r = shippedReport(20000);
    // An infinite figure is null in the JSON and shown as such.
    r.Exact.Choices[2].Rtp = std::numeric_limits<double>::infinity();
    const std::string json = ToJson(r);
    const std::string html = ToHtml(r);
    const std::set<std::string> seen = expectFiguresOfJson(html, json);
    for (const std::string& pointer : requiredFigures) {
        EXPECT_TRUE(seen.count(pointer)) << pointer;
    }
    EXPECT_TRUE(seen.count("/exact/choices/2/rtp"));

    // The charts plot the JSON's points: a stick per exact win size, a mark per observed one,
    // a bar per stop of a drawn column, a segment per positive source.
    rapidjson::Document doc;
    doc.Parse(json.c_str());
    EXPECT_EQ(count(html, "fill=\"#364fc7\""), doc["exact"]["distribution"]["wins"].Size());
    EXPECT_EQ(count(html, "fill=\"#e8590c\""), doc["monteCarlo"]["baseWins"].Size());
    size_t stops = 0;
    for (const StopTest& t : r.Stops) {
        for (int64_t w : t.Weights) {
            stops += w > 0 ? 1 : 0;
        }
    }
    EXPECT_EQ(count(html, "fill=\"#0c8599\""), stops);
    EXPECT_EQ(count(html, "fill=\"#c2255c\""), 6u);  // wild multiplier, every row
    EXPECT_EQ(count(html, "<polyline"), 1u);
    // Self-contained: no script, nothing fetched.
    EXPECT_EQ(count(html, "<script"), 0u);
    EXPECT_EQ(count(html, "src="), 0u);
    EXPECT_EQ(count(html, "href="), 0u);
}

// Pixels of a PNG as RGBA.
struct Image {
    uint32_t Width = 0;
    uint32_t Height = 0;
    std::vector<unsigned char> Rgba;
};

Image readPng(const std::string& path) {
    Image img;
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&png, path.c_str()) == 0) {
        return img;
    }
    png.format = PNG_FORMAT_RGBA;
    img.Rgba.resize(PNG_IMAGE_SIZE(png));
    if (png_image_finish_read(&png, nullptr, img.Rgba.data(), 0, nullptr) == 0) {
        img.Rgba.clear();
        return img;
    }
    img.Width = png.width;
    img.Height = png.height;
    return img;
}

// Pixels within a few levels of #rrggbb.
size_t pixelsOf(const Image& img, const std::string& hex) {
    const unsigned long rgb = std::stoul(hex.substr(1), nullptr, 16);
    const int want[3] = {static_cast<int>(rgb >> 16), static_cast<int>((rgb >> 8) & 255),
                         static_cast<int>(rgb & 255)};
    size_t n = 0;
    for (size_t i = 0; i + 3 < img.Rgba.size(); i += 4) {
        bool near = true;
        for (int c = 0; c < 3; ++c) {
            near = near && std::abs(img.Rgba[i + static_cast<size_t>(c)] - want[c]) <= 6;
        }
        n += near ? 1 : 0;
    }
    return n;
}

// Renders the page in headless Chromium and finds every chart's marks on the screen.
TEST(HtmlReport, ChromiumDrawsEveryChart) {
    if (std::system("command -v chromium > /dev/null 2>&1") != 0) {
        // The test command sets KZ4_REQUIRE_TOOLS=1: there a missing tool fails the run.
        const char* require = std::getenv("KZ4_REQUIRE_TOOLS");
        if (require != nullptr && std::string(require) == "1") {
            FAIL() << "chromium is not installed (scripts/setup.sh installs it)";
        }
        GTEST_SKIP() << "chromium is not installed (scripts/setup.sh installs it)";
    }
    const std::filesystem::path dir =
        std::filesystem::path(::testing::TempDir()) / "kz4_math_chromium";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::filesystem::path page = dir / "report.html";
    const std::filesystem::path shot = dir / "report.png";
    std::ofstream(page) << ToHtml(shippedReport(20000));
    const std::string command =
        "timeout 120 chromium --headless --no-sandbox --disable-gpu --disable-dev-shm-usage "
        "--hide-scrollbars --force-color-profile=srgb --user-data-dir=" +
        (dir / "profile").string() + " --window-size=1000,6000 --screenshot=" + shot.string() +
        " file://" + page.string() + " > " + (dir / "chromium.log").string() + " 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << readFile(dir / "chromium.log");
    const Image img = readPng(shot.string());
    ASSERT_EQ(img.Width, 1000u);

    struct Ink {
        const char* Chart;
        const char* Colour;
        size_t AtLeast;  // pixels: more than a legend key (10 × 10) shows
    };

    const std::vector<Ink> inks = {
        {"distribution, exact", "#364fc7", 2000}, {"distribution, observed", "#e8590c", 500},
        {"sources, base ways", "#2b8a3e", 2000},  {"sources, base scatter", "#94d82d", 300},
        {"sources, free ways", "#1971c2", 2000},  {"sources, free scatter", "#74c0fc", 150},
        {"sources, fu prize", "#f08c00", 500},    {"sources, wild multiplier", "#c2255c", 2000},
        {"convergence, band", "#d0bfff", 5000},   {"convergence, running RTP", "#5f3dc4", 500},
        {"stop residuals", "#0c8599", 1000},
    };
    for (const Ink& ink : inks) {
        EXPECT_GE(pixelsOf(img, ink.Colour), ink.AtLeast) << ink.Chart;
    }
    std::filesystem::remove_all(dir);
}

#ifdef KZ4_MATH_BINARY
// The command line: --html and --json of one run show the same numbers; rng writes the stream.
TEST(Cli, HtmlAndJsonOfOneRunAgreeAndRngWritesRawBytes) {
    const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "kz4_math_cli";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string tool = KZ4_MATH_BINARY;
    const std::string run = tool + " " + shippedFile.string() +
                            " --mc 20000 --threads 2 --rng-draws 20000 --html " +
                            (dir / "r.html").string() + " --json > " + (dir / "r.json").string();
    ASSERT_EQ(std::system(run.c_str()), 0);
    const std::string json = readFile(dir / "r.json");
    const std::set<std::string> seen = expectFiguresOfJson(readFile(dir / "r.html"), json);
    for (const std::string& pointer : requiredFigures) {
        EXPECT_TRUE(seen.count(pointer)) << pointer;
    }
    EXPECT_NE(json.find(utils::FileSha256(shippedFile).Value()), std::string::npos);

    const std::string raw = (dir / "raw.bin").string();
    ASSERT_EQ(std::system((tool + " rng fallback --bytes 12 > " + raw).c_str()), 0);
    const std::string bytes = readFile(raw);
    ASSERT_EQ(bytes.size(), 12u);
    slots::random::Pcg128 g;
    const uint64_t first = slots::random::Next(g);
    for (size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(static_cast<unsigned char>(bytes[i]),
                  static_cast<unsigned char>(first >> (8 * i)));
    }
    EXPECT_NE(std::system((tool + " rng RealAxisCol7 --bytes 8 > " + raw + " 2>&1").c_str()), 0);
    std::filesystem::remove_all(dir);
}
#endif

}  // namespace
}  // namespace tools::math
