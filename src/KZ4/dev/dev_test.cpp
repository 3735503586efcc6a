#include "src/KZ4/dev/dev.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/game/dbo/dbo.h"
#include "lib/game/logic/slot_registry.h"
#include "src/KZ4/analysis/analysis_testing.h"
#include "src/KZ4/analysis/exact.h"
#include "src/KZ4/dev/internal.h"
#include "src/KZ4/method/handle/spin_engine.h"
#include "src/KZ4/method/spin.h"

namespace kz4::dev {
namespace {

namespace handle = kz4::method::handle;

TEST(LoopbackListen, OnlyLocalHosts) {
    const struct {
        const char* listen;
        bool loopback;
    } cases[] = {
        {"127.0.0.1:8080", true},
        {"127.8.9.10:1", true},
        {"localhost:80", true},
        {"[::1]:8080", true},
        {":8080", false},
        {"0.0.0.0:8080", false},
        {"10.0.0.1:80", false},
        {"127.0.0.1.example:80", false},
        {"127.0.0.256:80", false},
        {"[::]:8080", false},
        {"", false},
    };

    for (const auto& tc : cases) {
        EXPECT_EQ(LoopbackListen(tc.listen), tc.loopback) << tc.listen;
    }
}

TEST(SeedStreams, SameSeedAndUidSameDraws) {
    auto draws = [](int64_t seed, const std::string& uid) {
        Streams s = seedStreams(seed, uid);
        std::vector<uint64_t> out;
        for (int i = 0; i < 4; ++i) {
            out.push_back(s.Column[0](1000));
            out.push_back(s.Column[4](1000));
            out.push_back(s.Pro(1000));
        }
        return out;
    };
    EXPECT_EQ(draws(42, "100001"), draws(42, "100001"));
    EXPECT_NE(draws(42, "100001"), draws(42, "100002"));
    EXPECT_NE(draws(42, "100001"), draws(43, "100001"));
}

// A small configuration: base columns with weight-0 positions (so a stop's draw is not its index)
// and a scatter in every column; free sets where the fu prize and wilds can win.
class Planning : public testing::Test {
protected:
    void SetUp() override {
        const std::vector<std::vector<int64_t>> base = {{1, 13, 2, 3, 4, 5},
                                                        {13, 6, 8, 1, 2},
                                                        {9, 13, 10, 11},
                                                        {1, 2, 3, 4, 5},
                                                        {8, 9, 10, 11}};
        const std::vector<std::vector<int64_t>> baseWeight = {
            {0, 3, 0, 2, 1, 1}, {2, 1, 1, 0, 1}, {1, 2, 1, 1}, {1, 1, 1, 1, 1}, {1, 1, 1, 1}};
        const std::vector<std::vector<int64_t>> free = {
            {7, 12, 1, 2}, {7, 12, 3, 4}, {7, 12, 5, 6}, {7, 12, 8, 9}, {7, 1, 10, 11}};
        const std::vector<std::vector<int64_t>> freeWeight = {
            {1, 1, 1, 1}, {1, 1, 1, 1}, {1, 1, 1, 1}, {1, 1, 1, 1}, {1, 1, 1, 1}};
        cfg.Reels.push_back(kz4::config::newAxisWeight(base, baseWeight, 3));
        for (int k = 1; k <= 5; ++k) {
            cfg.Reels.push_back(kz4::config::newAxisWeight(free, freeWeight, 3));
            cfg.FreeGameMulPro[k] = {{2, 5}, {3, 3}, {15, 1}};
        }
        cfg.FuMulPro = {{1, 4}, {5, 2}, {20, 1}};
        cfg.Weight = 1;
        st.Cfg = &cfg;
    }

    void freeSpin() {
        st.FgCount = 10;
        st.Status = 2;
        st.Select = 2;
        st.Record.Fsci = 2;
    }

    // The spin st plays with a plan's draws, as the forced spin replays them.
    std::optional<handle::SpinOutcome> replay(const Plan& plan) {
        size_t column = 0;
        size_t pro = 0;
        handle::SpinDraws draws{
            .Column = [&](int64_t, std::string_view) { return plan.Column[column++]; },
            .Pro = [&](int64_t) { return plan.Pro.at(pro++).value_or(0); },
        };
        return handle::PlaySpin(cfg, 0, st.Record, st.FgCount, st.Status, 1, st.Select, draws);
    }

    kz4::config::AxisConfig cfg;
    SpinState st;
    FiguresCache figures;
};

TEST_F(Planning, StopsGiveThatWindow) {
    pbdev::ForceReq req;
    for (int s : {1, 4, 3, 0, 3}) {
        req.add_stops(s);
    }
    Planned p = planStops(st, req);
    ASSERT_TRUE(p.Draws) << p.Ret.err();
    // Draws are the weight before each stop: column 0 has weight 0 at positions 0 and 2.
    EXPECT_EQ(p.Draws->Column, (std::array<int64_t, 5>{0, 4, 4, 0, 3}));
    auto out = replay(*p.Draws);
    ASSERT_TRUE(out);
    const std::vector<std::vector<int64_t>> want = {
        {13, 2, 3}, {2, 13, 6}, {11, 9, 13}, {1, 2, 3}, {11, 8, 9}};
    ASSERT_TRUE(out->Screen.Cards);
    for (size_t c = 0; c < 5; ++c) {
        EXPECT_EQ((*out->Screen.Cards)[c], want[c]) << c;
    }
}

TEST_F(Planning, StopsThatNoDrawGivesAreRefused) {
    for (const std::vector<int>& stops :
         std::vector<std::vector<int>>{{0, 0, 0, 0, 0},  // weight 0
                                       {1, 5, 0, 0, 0},  // past the column's end
                                       {1, 0, 0, 0, -1},
                                       {1, 0, 0, 0}}) {
        pbdev::ForceReq req;
        for (int s : stops) {
            req.add_stops(s);
        }
        Planned p = planStops(st, req);
        EXPECT_FALSE(p.Draws);
        EXPECT_NE(p.Ret.err(), "");
    }
}

TEST_F(Planning, FreeSpinPrizeAndMultiplierAsAsked) {
    freeSpin();
    // Fu in every column's top row, wilds in columns 1 to 3: the fu prize fires and a wild wins.
    pbdev::ForceReq req;
    for (int s : {0, 0, 0, 0, 0}) {
        req.add_stops(s);
    }
    req.set_fu_prize(20);
    req.set_wild_mul(15);
    Planned p = planStops(st, req);
    ASSERT_TRUE(p.Draws) << p.Ret.err();
    auto out = replay(*p.Draws);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->Screen.IsFu);
    EXPECT_EQ(out->Screen.FinalMul, 15);
    // The prize entered the win: 20 × BaseBet pay units before the multiplier.
    EXPECT_GE(out->Screen.WinGold, 15.0 * 20 * kz4::config::BaseBet);

    req.set_fu_prize(4);  // not a key of the table
    EXPECT_NE(planStops(st, req).Ret.err().find("fuPrize"), std::string::npos);
    req.set_fu_prize(20);
    req.set_wild_mul(4);
    EXPECT_NE(planStops(st, req).Ret.err().find("wildMul"), std::string::npos);
}

TEST_F(Planning, ScenariosFindTheirKindWithTheSetsOdds) {
    pcg64 gen(7);
    pbdev::ForceReq req;
    req.set_scenario("trigger");
    Planned p = planScenario(st, req, gen, figures);
    ASSERT_TRUE(p.Draws) << p.Ret.err();
    EXPECT_TRUE(p.Ret.exact());
    EXPECT_EQ(p.Ret.probability(), kz4::analysis::AnalyseSet(cfg.Reels[0], false).TriggerProb);
    auto out = replay(*p.Draws);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->Screen.IsScatter);
    EXPECT_EQ(p.Ret.wild_mul(), 0);  // a base spin draws no multiplier, whatever it pays

    req.set_scenario("nowin");
    p = planScenario(st, req, gen, figures, {.MaxSpins = 5000, .MinSample = 2000});
    ASSERT_TRUE(p.Draws) << p.Ret.err();
    EXPECT_FALSE(p.Ret.exact());
    EXPECT_GE(p.Ret.samples(), 2000);
    EXPECT_GT(p.Ret.probability(), 0);
    EXPECT_LT(p.Ret.probability(), 1);
    out = replay(*p.Draws);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->Win, 0);

    freeSpin();
    req.set_scenario("wild");
    req.set_wild_mul(3);
    p = planScenario(st, req, gen, figures);
    ASSERT_TRUE(p.Draws) << p.Ret.err();
    out = replay(*p.Draws);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->Screen.FinalMul, 3);
    EXPECT_EQ(p.Ret.wild_mul(), 3);
}

TEST_F(Planning, ScenariosThatCannotBeFoundAreRefused) {
    pcg64 gen(7);

    const struct {
        const char* scenario;
        double minWinBets;
    } cases[] = {
        {"fu", 0},        // no fu prize in the base game
        {"jackpot", 0},   // unknown
        {"bigwin", 0},    // no threshold
        {"bigwin", 1e9},  // never within the bound
    };

    for (const auto& tc : cases) {
        pbdev::ForceReq req;
        req.set_scenario(tc.scenario);
        req.set_min_win_bets(tc.minWinBets);
        Planned p = planScenario(st, req, gen, figures, {.MaxSpins = 2000});
        EXPECT_FALSE(p.Draws) << tc.scenario;
        EXPECT_NE(p.Ret.err(), "") << tc.scenario;
    }
}

}  // namespace
}  // namespace kz4::dev

namespace kz4::dev {
namespace {

// A player logged in afresh: a new record under uid, in place of any old one, with a token and
// money for every spin.
// The shipped reel set as start-up loads it, and a set whose base game shows one window whatever
// the draw, loaded beside it.
const kz4::config::ReelSets& loadedSets() {
    static const kz4::config::ReelSets sets = [] {
        kz4::config::AxisConfig still = kz4::analysis::testing::shippedReels();
        const std::vector<std::vector<int64_t>> window = {
            {1, 2, 3}, {4, 5, 6}, {1, 2, 3}, {4, 5, 6}, {8, 9, 10}};
        still.Reels[0] = kz4::config::newAxisWeight(
            window, std::vector<std::vector<int64_t>>(window.size(), {1, 0, 0}), 3);
        kz4::config::ReelSets s;
        s.Sets.push_back(
            kz4::config::MakeReelSet(kz4::analysis::testing::shippedReels(), "rtp_90.json"));
        s.Sets.push_back(kz4::config::MakeReelSet(std::move(still), "still.json"));
        return s;
    }();
    return sets;
}

// The test program's random sources, as one server's.
method::handle::GameRandom& random() {
    static method::handle::GameRandom sources;
    return sources;
}

// The test program's players, as one server's.
game::logic::Registry& players() {
    static game::logic::Registry registry;
    return registry;
}

utils::Header freshPlayer(const std::string& uid) {
    {
        const game::logic::SlotLock old = game::logic::LockSlot(players().GetSlot("KZ4", uid));
        players().ResetSlot("KZ4", uid);
    }
    const game::logic::SlotLock held = game::logic::LockSlot(players().GetSlot("KZ4", uid));
    game::dbo::Set(held.Rec->Token, "t");
    game::dbo::Set(held.Rec->Balance, 1e9);
    utils::Header h;
    h.Fields = {{"uid", uid}, {"gt", "KZ4"}, {"token", "t"}};
    return h;
}

std::string spinOnce(const method::SpinHook& hook, const utils::Header& player) {
    slot::SpinReq req;
    req.set_bet(1);
    const slot::SpinRet ret = method::Spin(method::SpinContext{.Players = players(),
                                                               .Random = random(),
                                                               .Reels = loadedSets().Default(),
                                                               .Hook = &hook,
                                                               .Counts = nullptr},
                                           player, req);
    return ret.err() + "|" + ret.spinlist();
}

// Two sets of controls with their own seeds in one process: each player's spins follow the seed
// of the controls it plays through, whether the two play one after the other or interleaved.
TEST(Controls, TwoSeedsSideBySide) {
    constexpr int spins = 12;
    auto alone = [](int64_t seed, const std::string& uid) {
        Controls c(players(), loadedSets(), seed);
        const method::SpinHook hook = SpinHookOf(c);
        const utils::Header player = freshPlayer(uid);
        std::vector<std::string> out;
        for (int i = 0; i < spins; ++i) {
            out.push_back(spinOnce(hook, player));
        }
        return out;
    };
    const std::vector<std::string> first = alone(7, "side-a");
    const std::vector<std::string> second = alone(8, "side-b");
    EXPECT_NE(alone(8, "side-a"), first);  // the seed decides the draws

    Controls a(players(), loadedSets(), 7);
    Controls b(players(), loadedSets(), 8);
    const method::SpinHook hookA = SpinHookOf(a);
    const method::SpinHook hookB = SpinHookOf(b);
    const utils::Header playerA = freshPlayer("side-a");
    const utils::Header playerB = freshPlayer("side-b");
    std::vector<std::string> gotA;
    std::vector<std::string> gotB;
    for (int i = 0; i < spins; ++i) {
        gotA.push_back(spinOnce(hookA, playerA));
        gotB.push_back(spinOnce(hookB, playerB));
    }
    EXPECT_EQ(gotA, first);
    EXPECT_EQ(gotB, second);
}

// What the controls keep for a player hangs on the player's record: a reset's fresh record
// starts with none, and the old record takes its history with it.
TEST(Controls, PlayerStateGoesWithTheRecord) {
    Controls c(players(), loadedSets(), 3);
    const method::SpinHook hook = SpinHookOf(c);
    const utils::Header player = freshPlayer("gone-with-record");
    (void)spinOnce(hook, player);
    std::weak_ptr<PlayerState> state;
    {
        const auto rec = players().GetSlot("KZ4", "gone-with-record");
        const game::logic::SlotLock held = game::logic::LockSlot(rec);
        const std::shared_ptr<PlayerState> p = findPlayerState(c, *held.Rec);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->History.size(), 1u);
        state = p;
    }
    Controls other(players(), loadedSets());
    {
        const auto rec = players().GetSlot("KZ4", "gone-with-record");
        const game::logic::SlotLock held = game::logic::LockSlot(rec);
        EXPECT_EQ(findPlayerState(other, *held.Rec), nullptr);  // another set's state is not it
    }
    (void)freshPlayer("gone-with-record");  // a new record in the old one's place
    EXPECT_TRUE(state.expired());
}

}  // namespace
}  // namespace kz4::dev

namespace kz4::dev {
namespace {

utils::Response callRoute(Controls& c,
                          std::string_view path,
                          const utils::Header& player,
                          const std::string& body) {
    utils::Request r;
    r.Method = "POST";
    r.Path = std::string(path);
    r.Headers = player;
    r.Body = body;
    utils::Response w;
    for (const Route& route : Routes(c)) {
        if (route.Path == path) {
            route.Handle(r, w);
        }
    }
    return w;
}

// A reset replaces the record and with it the forced outcomes and the history, but the armed
// faults move to the fresh record: the next spin is still refused as armed.
TEST(Controls, ResetKeepsOnlyTheArmedFaults) {
    Controls c(players(), loadedSets());
    const utils::Header player = freshPlayer("reset-keeps-faults");
    pbdev::FaultReq fault;
    fault.set_error("server.busy");
    fault.set_count(1);
    pbdev::FaultRet armed;
    ASSERT_TRUE(armed.ParseFromString(
        callRoute(c, "/kz4/dev/fault", player, fault.SerializeAsString()).Body));
    ASSERT_EQ(armed.err(), "");
    (void)spinOnce(SpinHookOf(c), player);  // a round in the history, on the old record

    pbdev::ResetRet reset;
    ASSERT_TRUE(reset.ParseFromString(callRoute(c, "/kz4/dev/reset", player, "").Body));
    ASSERT_EQ(reset.err(), "");
    pbdev::HistoryRet history;
    ASSERT_TRUE(history.ParseFromString(callRoute(c, "/kz4/dev/history", player, "").Body));
    EXPECT_EQ(history.rounds_size(), 0);

    utils::Request spin;
    spin.Method = "POST";
    spin.Path = "/kz4/slot/spin";
    spin.Headers = player;
    utils::Response w;
    bool ran = false;
    ServeWithFaults(c, spin, w, [&ran](const utils::Request&, utils::Response&) { ran = true; });
    EXPECT_FALSE(ran);
    slot::SpinRet refused;
    ASSERT_TRUE(refused.ParseFromString(w.Body));
    EXPECT_EQ(refused.err(), "server.busy");
}

// A tester moves one player to another loaded set: that player's spins play it until a reset,
// other players stay on the server's set, and a move that would split a free game is refused.
TEST(Controls, ReelSetRoutePutsOnePlayerOnAnotherSet) {
    Controls c(players(), loadedSets());
    const method::SpinHook hook = SpinHookOf(c);
    const utils::Header moved = freshPlayer("reelset-moved");
    const utils::Header stays = freshPlayer("reelset-stays");
    auto choose = [&c](const utils::Header& player, const std::string& name) {
        pbdev::ReelSetReq req;
        req.set_name(name);
        pbdev::ReelSetRet ret;
        EXPECT_TRUE(ret.ParseFromString(
            callRoute(c, "/kz4/dev/reelset", player, req.SerializeAsString()).Body));
        return ret;
    };

    const pbdev::ReelSetRet asked = choose(moved, "");
    EXPECT_EQ(asked.err(), "");
    EXPECT_EQ(asked.name(), "rtp_90.json");
    EXPECT_NEAR(asked.rtp(), 0.90, 0.001);
    EXPECT_EQ(std::vector<std::string>(asked.loaded().begin(), asked.loaded().end()),
              (std::vector<std::string>{"rtp_90.json", "still.json"}));
    for (const char* unknown : {"rtp_99.json", "../config/kz4/still.json", "still.json/"}) {
        const pbdev::ReelSetRet refused = choose(moved, unknown);
        EXPECT_NE(refused.err().find("no reel set"), std::string::npos) << refused.err();
    }

    const pbdev::ReelSetRet set = choose(moved, "still.json");
    EXPECT_EQ(set.err(), "");
    EXPECT_EQ(set.name(), "still.json");
    const std::string still = "|{\"si\":[{\"cards\":[[1,2,3],[4,5,6],[1,2,3],[4,5,6],[8,9,10]]";
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(spinOnce(hook, moved).rfind(still, 0), 0u);
        EXPECT_NE(spinOnce(hook, stays).rfind(still, 0), 0u);
    }

    {
        const game::logic::SlotLock held =
            game::logic::LockSlot(players().GetSlot("KZ4", "reelset-moved"));
        game::dbo::Set(held.Rec->FgCount, 3);
    }
    EXPECT_NE(choose(moved, "rtp_90.json").err().find("free game"), std::string::npos);
    EXPECT_EQ(choose(moved, "still.json").err(), "");  // staying where it is changes nothing
    {
        const game::logic::SlotLock held =
            game::logic::LockSlot(players().GetSlot("KZ4", "reelset-moved"));
        game::dbo::Set(held.Rec->FgCount, 0);
    }

    pbdev::ResetRet reset;
    ASSERT_TRUE(reset.ParseFromString(callRoute(c, "/kz4/dev/reset", moved, "").Body));
    ASSERT_EQ(reset.err(), "");
    EXPECT_EQ(choose(moved, "").name(), "rtp_90.json");
    EXPECT_NE(spinOnce(hook, moved).rfind(still, 0), 0u);
}

// A round of the history plays again, byte for byte, on the player's next spin of the same kind;
// the history tells its stops, and a replay into another kind of round is refused.
TEST(Controls, ReplayPlaysAHistoryRoundAgain) {
    Controls c(players(), loadedSets());
    const method::SpinHook hook = SpinHookOf(c);
    const utils::Header player = freshPlayer("replay-player");
    auto replay = [&c, &player](const std::string& orderId) {
        pbdev::ReplayReq req;
        req.set_order_id(orderId);
        pbdev::ReplayRet ret;
        EXPECT_TRUE(ret.ParseFromString(
            callRoute(c, "/kz4/dev/replay", player, req.SerializeAsString()).Body));
        return ret;
    };
    auto history = [&c, &player] {
        pbdev::HistoryRet ret;
        EXPECT_TRUE(ret.ParseFromString(callRoute(c, "/kz4/dev/history", player, "").Body));
        return ret;
    };

    std::vector<std::string> lists;
    for (int i = 0; i < 3; ++i) {
        lists.push_back(spinOnce(hook, player));
    }
    const pbdev::HistoryRet played = history();
    ASSERT_EQ(played.rounds_size(), 3);
    const pbdev::Round& first = played.rounds(2);  // newest first
    ASSERT_EQ(first.stops_size(), 5);
    EXPECT_EQ("|" + first.spin_list(), lists[0]);
    // The stops say where each column stopped: the window is the strip from there on.
    const kz4::config::AxisWeight& base = loadedSets().Default().Configs()[0].Reels[0];
    std::string window = "{\"si\":[{\"cards\":[";
    for (size_t col = 0; col < 5; ++col) {
        const std::vector<int64_t>& strip = base.Reel[col];
        window += col > 0 ? ",[" : "[";
        for (size_t row = 0; row < 3; ++row) {
            const auto at =
                (static_cast<size_t>(first.stops(static_cast<int>(col))) + row) % strip.size();
            window += (row > 0 ? "," : "") + std::to_string(strip[at]);
        }
        window += "]";
    }
    EXPECT_EQ(first.spin_list().rfind(window, 0), 0u) << window << "\n" << first.spin_list();

    const pbdev::ReplayRet queued = replay(first.order_id());
    EXPECT_EQ(queued.err(), "");
    EXPECT_EQ(queued.queued(), 1);
    EXPECT_EQ(spinOnce(hook, player), lists[0]);
    const pbdev::HistoryRet after = history();
    EXPECT_TRUE(after.rounds(0).forced());
    EXPECT_NE(after.rounds(0).order_id(), first.order_id());
    EXPECT_EQ(std::vector<int64_t>(after.rounds(0).stops().begin(), after.rounds(0).stops().end()),
              std::vector<int64_t>(first.stops().begin(), first.stops().end()));

    EXPECT_NE(replay("no-such-round").err().find("no round no-such-round"), std::string::npos);
    {
        const game::logic::SlotLock held =
            game::logic::LockSlot(players().GetSlot("KZ4", "replay-player"));
        game::dbo::Set(held.Rec->FgCount, 3);
        game::dbo::Set(held.Rec->Select, 2);
    }
    const pbdev::ReplayRet refused = replay(first.order_id());
    EXPECT_NE(refused.err().find("was a base spin; the player's next spin is a free spin"),
              std::string::npos)
        << refused.err();
}

}  // namespace
}  // namespace kz4::dev
