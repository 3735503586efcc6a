#include <cmath>
#include <limits>
#include <map>
#include <sstream>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "pb/slot/slot.pb.h"

#include "lib/game/dbo/dbo.h"
#include "src/KZ4/analysis/analysis_testing.h"
#include "src/KZ4/analysis/exact.h"
#include "src/KZ4/config/axis.h"
#include "src/KZ4/json/json.h"
#include "src/KZ4/method/free_game.h"
#include "src/KZ4/method/handle/spin_engine.h"
#include "src/KZ4/method/handle/win_eval.h"
#include "src/KZ4/method/method_testing.h"
#include "src/KZ4/method/spin.h"
#include "tools/math/monte_carlo.h"
#include "tools/math/report.h"

namespace tools::math {
namespace {

using kz4::analysis::testing::fixture;
using kz4::analysis::testing::shippedReels;
using kz4::config::AxisConfig;
using kz4::config::AxisWeight;
using kz4::config::WeightTable;
using kz4::method::handle::PlaySpin;
using kz4::method::handle::SpinDraws;
namespace analysis = kz4::analysis;

// The whole cycle through the engine against the exact figures of this build's walk orders,
// for the two ends of the choice and the random player.
TEST(MonteCarlo, AgreesWithExactFiguresWithinItsConfidenceInterval) {
    const AxisConfig cfg = fixture();
    const analysis::ExactReport exact = analysis::AnalyseConfig(cfg);

    struct Case {
        int64_t Policy;
        double Expected;
    };

    const std::vector<Case> cases = {
        {1, exact.Choices[0].RtpBuilt}, {5, exact.Choices[4].RtpBuilt}, {0, exact.RandomRtpBuilt}};
    for (const Case& c : cases) {
        SCOPED_TRACE("policy " + std::to_string(c.Policy));
        const McResult r =
            RunMonteCarlo(cfg, {.Spins = 40000, .Policy = c.Policy, .Threads = 2, .Seed = 7});
        EXPECT_EQ(r.Spins, 40000u);
        EXPECT_NEAR(r.Rtp(), c.Expected, r.RtpHalfWidth());
        EXPECT_LT(r.RtpHalfWidth(), 0.1 * c.Expected);
        const double n = static_cast<double>(r.Spins);
        const double hitSd = std::sqrt(exact.Base.HitProb * (1 - exact.Base.HitProb) / n);
        EXPECT_NEAR(r.HitFrequency(), exact.Base.HitProb, 3 * hitSd);
        const double p = exact.Base.TriggerProb;
        EXPECT_NEAR(r.TriggerFrequency(), p, 3 * std::sqrt(p * (1 - p) / n));
    }
}

// The feature value per trigger of a fixed choice (retriggered features included), checked through
// the features per trigger and the average feature win of a run.

TEST(MonteCarlo, FeatureValueMatchesTheExactRetriggerChain) {
    const AxisConfig cfg = fixture();
    const analysis::ExactReport exact = analysis::AnalyseConfig(cfg);
    const analysis::ChoiceFigures& c = exact.Choices[4];
    ASSERT_GT(c.FeaturesPerTrigger, 1.1);
    const McResult r = RunMonteCarlo(cfg, {.Spins = 40000, .Policy = 5, .Threads = 1, .Seed = 11});
    ASSERT_GT(r.Triggers, 500u);
    const double features = static_cast<double>(r.Features) / static_cast<double>(r.Triggers);
    EXPECT_NEAR(features, c.FeaturesPerTrigger, 0.05 * c.FeaturesPerTrigger);
    const double valueBuilt = static_cast<double>(c.Spins) *
                              analysis::FreeSpinWin(c.Set, c.Mul.Built, exact.Fu.Built) *
                              c.FeaturesPerTrigger;
    EXPECT_NEAR(r.AverageFeatureWin(), valueBuilt, 0.1 * valueBuilt);
    EXPECT_EQ(r.FreeSpins, r.Features * 10);
}

// The base game's shortcuts (the quick reject and the scoring from stop counts) give the very
// figures of a run that sends every window through the spin engine, on the small fixture and on
// the shipped reels: the same draws, wins, triggers and win distribution.
TEST(MonteCarlo, ShortcutsChangeNothing) {
    const struct {
        const char* Name;
        AxisConfig Cfg;
        uint64_t Spins;
    } cases[] = {{"fixture", fixture(), 20000}, {"shipped", shippedReels(), 60000}};

    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        McOptions o{.Spins = c.Spins, .Policy = 0, .Threads = 2, .Seed = 3, .Detail = true};
        const McResult fast = RunMonteCarlo(c.Cfg, o);
        o.QuickReject = false;
        const McResult slow = RunMonteCarlo(c.Cfg, o);
        EXPECT_GT(fast.Triggers, 0u);
        EXPECT_EQ(fast.Hits, slow.Hits);
        EXPECT_EQ(fast.Triggers, slow.Triggers);
        EXPECT_EQ(fast.Features, slow.Features);
        EXPECT_EQ(fast.FreeSpins, slow.FreeSpins);
        EXPECT_DOUBLE_EQ(fast.BaseWin, slow.BaseWin);
        EXPECT_DOUBLE_EQ(fast.BaseSumSquares, slow.BaseSumSquares);
        EXPECT_DOUBLE_EQ(fast.TotalWin, slow.TotalWin);
        EXPECT_DOUBLE_EQ(fast.SumSquares, slow.SumSquares);
        EXPECT_DOUBLE_EQ(fast.MaxWin, slow.MaxWin);
        EXPECT_EQ(fast.BaseWins, slow.BaseWins);
        EXPECT_EQ(fast.TotalWins, slow.TotalWins);
        EXPECT_EQ(fast.Stops, slow.Stops);
    }
}

TEST(MonteCarlo, RejectsAPolicyOutsideTheChoices) {
    EXPECT_THROW(RunMonteCarlo(fixture(), {.Spins = 1, .Policy = 6}), std::runtime_error);
}

// The purchase's figure against the server's own booking: every base window of the fixture played
// as a purchase spin (buyFree, then a spin at that bet with the window's draws), its credited win
// over the cost the spin charged, weighted by the window's probability. A window that triggers
// leaves a choice pending as a base spin's trigger does, and the purchase is used up.
TEST(Purchase, ReturnsTheBaseGameOverItsPriceAsTheSpinBooksIt) {
    kz4::method::testing::InitTestLogger();
    const AxisConfig cfg = fixture();
    const kz4::config::ReelSet reels = kz4::config::MakeReelSet(cfg);
    const PurchaseFigures buy = Purchase(analysis::AnalyseConfig(cfg));
    EXPECT_EQ(buy.Price, 20);

    const std::array<int64_t, kz4::config::Columns>* stops = nullptr;
    double cost = 0;
    double win = 0;
    const kz4::method::SpinHook hook{.Begin = [&](game::logic::Slot&, std::string_view,
                                                  std::string_view) {
        kz4::method::SpinPlan plan;
        plan.Draws = SpinDraws{
            .Column = [&](int64_t, std::string_view name) { return (*stops)[name.back() - '1']; },
            .Pro = [](int64_t) { return int64_t{0}; },
        };
        plan.Booked = [&](const kz4::method::BookedSpin& b) {
            cost = b.Cost;
            win = b.Win;
        };
        return plan;
    }};
    constexpr double bet = 3;
    double rtp = 0;
    double triggerProb = 0;
    kz4::analysis::testing::forEachStopCombination(cfg.Reels[0], [&](const auto& combination,
                                                                     double prob) {
        stops = &combination;
        const kz4::method::testing::Player p = kz4::method::testing::NewPlayer();
        slot::BuyFreeReq order;
        order.set_bet(bet);
        order.set_count(1);
        order.set_buybonus(20);
        ASSERT_EQ(kz4::method::BuyFree(kz4::method::testing::Players(), p.Headers(), order).count(),
                  1);
        slot::SpinReq req;
        req.set_bet(bet);
        const slot::SpinRet ret =
            kz4::method::Spin(kz4::method::testing::Game(reels, &hook), p.Headers(), req);
        ASSERT_EQ(ret.err(), "");
        ASSERT_EQ(cost, 20 * bet);
        ASSERT_EQ(ret.free(), 0);
        rtp += prob * win / cost;
        EXPECT_EQ(game::dbo::Get(p.Rec->FreeSpCount), 0);
        const bool triggered = ret.spinlist().find("\"isScatter\":true") != std::string::npos;
        EXPECT_EQ(game::dbo::Get(p.Rec->Status), triggered ? 1 : 0);
        triggerProb += triggered ? prob : 0;
    });
    EXPECT_GT(triggerProb, 0);
    EXPECT_GT(rtp, 0);
    EXPECT_NEAR(rtp, buy.Rtp, 1e-9);
}

TEST(Report, JsonCarriesTheFiguresAndNullForInfinity) {
    Report r;
    r.File = "f.json";
    r.Exact = analysis::AnalyseConfig(fixture());
    r.Exact.Choices[0].FeaturesPerTrigger = std::numeric_limits<double>::infinity();
    const std::string json = ToJson(r);
    EXPECT_NE(json.find("\"file\":\"f.json\""), std::string::npos);
    EXPECT_NE(json.find("\"featuresPerTrigger\":null"), std::string::npos);
    EXPECT_EQ(json.find("monteCarlo"), std::string::npos);
    // The purchase beside the other figures, in both forms: its price, and a return that is the
    // base game's part of what the price buys.
    rapidjson::Document doc;
    doc.Parse(json.c_str());
    ASSERT_TRUE(doc.IsObject());
    const rapidjson::Value& buy = doc["exact"]["purchase"];
    EXPECT_EQ(buy["price"].GetDouble(), 20);
    EXPECT_DOUBLE_EQ(buy["rtp"].GetDouble() * 20, r.Exact.BaseRtp);
    EXPECT_GT(buy["rtpWithFeatures"].GetDouble(), buy["rtp"].GetDouble());
    std::ostringstream text;
    PrintText(text, r);
    EXPECT_NE(text.str().find("Purchase (20 bets, one base spin at the bet): RTP "),
              std::string::npos)
        << text.str();
}

}  // namespace
}  // namespace tools::math
