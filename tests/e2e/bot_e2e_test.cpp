#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "pb/slot/slot.pb.h"

#include "lib/game/store/store_testing.h"
#include "lib/utils/utils.h"
#include "tests/e2e/harness.h"

namespace {

using game::store::testing::RedisServer;
using kz4::e2e::Client;
using kz4::e2e::Process;
using kz4::e2e::Tree;

// build/kz4-bot run with its output in files of the tree; killed if still running at the end.
struct Bot {
    pid_t Pid = -1;
    const Tree& Dir;

    Bot(const Tree& tree, const std::vector<std::string>& args) : Dir(tree) {
        const std::string out = (tree.Root / "bot.out").string();
        const std::string err = (tree.Root / "bot.err").string();
        std::vector<std::string> argv = {KZ4_BOT_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        Pid = fork();
        if (Pid == 0) {
            const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(o, 1);
            dup2(e, 2);
            std::vector<char*> cargv;
            for (auto& a : argv) {
                cargv.push_back(a.data());
            }
            cargv.push_back(nullptr);
            execv(cargv[0], cargv.data());
            _exit(127);
        }
    }

    ~Bot() {
        if (Pid > 0) {
            Stop();
        }
    }

    Bot(const Bot&) = delete;
    Bot& operator=(const Bot&) = delete;

    // The exit status, or -1 when the bot is still running after limit.
    int WaitExit(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(Pid, &status, WNOHANG) == Pid) {
                Pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

    // Asks a running bot to stop with SIGTERM, on which it ends its players' sessions and prints
    // its report marked interrupted; kills it only when it has not ended a few seconds later.
    // Returns the exit status as WaitExit does.
    int Stop() {
        kill(Pid, SIGTERM);
        const int status = WaitExit(std::chrono::seconds(5));
        if (status != -1) {
            return status;
        }
        kill(Pid, SIGKILL);
        waitpid(Pid, nullptr, 0);
        Pid = -1;
        return 128 + SIGKILL;
    }

    // WaitExit, and a bot still running after limit is stopped; Stopped tells which.
    struct Ending {
        int Status = -1;
        bool Stopped = false;
    };

    Ending Finish(std::chrono::milliseconds limit) {
        const int status = WaitExit(limit);
        if (status != -1) {
            return {status, false};
        }
        return {Stop(), true};
    }

    std::string Out() const {
        return Dir.ReadFile("bot.out");
    }

    std::string Err() const {
        return Dir.ReadFile("bot.err");
    }
};

// Readers of the report that fail the test on a missing member or one of another type (a Null
// read as a number is 0 in a release build, which could pass a check); they then return a
// value no check expects.
const rapidjson::Value& member(const rapidjson::Value& v, const char* key) {
    static const rapidjson::Value none;
    if (!v.IsObject()) {
        ADD_FAILURE() << "no object to read \"" << key << "\" from";
        return none;
    }
    auto it = v.FindMember(key);
    if (it == v.MemberEnd()) {
        ADD_FAILURE() << "the report has no \"" << key << "\"";
        return none;
    }
    return it->value;
}

uint64_t count(const rapidjson::Value& v, const char* key) {
    const rapidjson::Value& m = member(v, key);
    if (!m.IsUint64()) {
        ADD_FAILURE() << "\"" << key << "\" is not a count";
        return UINT64_MAX;
    }
    return m.GetUint64();
}

double number(const rapidjson::Value& v, const char* key) {
    const rapidjson::Value& m = member(v, key);
    if (!m.IsNumber()) {
        ADD_FAILURE() << "\"" << key << "\" is not a number";
        return std::nan("");
    }
    return m.GetDouble();
}

std::string text(const rapidjson::Value& v, const char* key) {
    const rapidjson::Value& m = member(v, key);
    if (!m.IsString()) {
        ADD_FAILURE() << "\"" << key << "\" is not a text";
        return "";
    }
    return m.GetString();
}

// A flag as 1 (true) or 0 (false); -1 when it is missing or no flag.
int flag(const rapidjson::Value& v, const char* key) {
    const rapidjson::Value& m = member(v, key);
    if (!m.IsBool()) {
        ADD_FAILURE() << "\"" << key << "\" is not a flag";
        return -1;
    }
    return m.GetBool() ? 1 : 0;
}

// The number of members of an object, or of items of an array, at key.
uint64_t entries(const rapidjson::Value& v, const char* key) {
    const rapidjson::Value& m = member(v, key);
    if (m.IsObject()) {
        return m.MemberCount();
    }
    if (m.IsArray()) {
        return m.Size();
    }
    ADD_FAILURE() << "\"" << key << "\" is neither an object nor an array";
    return UINT64_MAX;
}

// A server with the shipped reel set on a free loopback port.
class BotE2E : public testing::Test {
protected:
    void SetUp() override {
        port = kz4::e2e::FreePort();
        tree.WriteConfig(kz4::e2e::ConfigYaml(port, "warn"));
        tree.WriteReels();
        prepare();
        server = std::make_unique<Process>(tree, std::vector<std::string>{});
        ASSERT_TRUE(server->WaitListening(port)) << tree.ReadFile("stderr.log");
    }

    // Changes the tree before the server starts.
    virtual void prepare() {}

    std::string url() const {
        return "http://127.0.0.1:" + std::to_string(port);
    }

    // Both sides' output, for a failure's message.
    std::string logs(const Bot& bot) const {
        return "--- bot stdout\n" + bot.Out() + "\n--- bot stderr\n" + bot.Err() +
               "\n--- server stdout\n" + tree.ReadFile("stdout.log") + "\n--- server stderr\n" +
               tree.ReadFile("stderr.log");
    }

    // The bot's JSON report.
    rapidjson::Document report(const Bot& bot) {
        rapidjson::Document doc;
        doc.Parse(bot.Out().c_str());
        EXPECT_TRUE(!doc.HasParseError() && doc.IsObject()) << logs(bot);
        return doc;
    }

    Tree tree;
    int port = 0;
    std::unique_ptr<Process> server;
};

TEST_F(BotE2E, EightPlayersPlayThreeHundredRoundsWithoutAMismatch) {
    Bot bot(tree,
            {"--url", url(), "--players", "8", "--rounds", "300", "--seed", "11", "--buy-rate",
             "0.05", "--reels", KZ4_SOURCE_DIR "/config/kz4/rtp_90.json", "--json"});
    const Bot::Ending end = bot.Finish(std::chrono::seconds(120));
    ASSERT_FALSE(end.Stopped) << "the bot was still playing after 120 s; stopped, it ended with "
                              << end.Status << "\n"
                              << logs(bot);
    ASSERT_EQ(end.Status, 0) << logs(bot);
    const rapidjson::Document r = report(bot);
    ASSERT_TRUE(r.IsObject());
    EXPECT_EQ(flag(r, "ok"), 1);
    EXPECT_EQ(flag(r, "interrupted"), 0);
    EXPECT_EQ(count(r, "players"), 8u);
    EXPECT_EQ(count(r, "sessions"), 8u);
    EXPECT_EQ(count(r, "rounds"), 2400u);
    EXPECT_EQ(entries(r, "errors"), 0u);
    EXPECT_EQ(entries(r, "mismatches"), 0u);
    const auto& latency = member(r, "latency");
    const uint64_t extraSpins = count(r, "extraSpins");
    EXPECT_EQ(count(member(latency, "auth"), "count"), 8u);
    EXPECT_EQ(count(member(latency, "spin"), "count"), 2400 + extraSpins);
    // A heartbeat every 25 rounds; getInfo at the start, every 50 rounds and at the end.
    EXPECT_EQ(count(member(latency, "heart"), "count"), 8u * 12);
    EXPECT_EQ(count(member(latency, "getInfo"), "count"), 8u * 8);
    // Purchases were asked for; the spin after each taken one pays it, a second series later.
    const uint64_t purchases = count(r, "purchases");
    const uint64_t purchaseSpins = count(r, "purchaseSpins");
    EXPECT_GT(purchases, 0u);
    EXPECT_GE(purchaseSpins, purchases);
    EXPECT_LE(purchaseSpins, 2 * purchases);
    // Every spin is a free spin, a purchase spin (a purchase paid in a free game is both), a
    // declined one or the start of one paid round. How many of each comes from the server's
    // draws, so the split is checked exactly and its size only loosely (about 2,000 paid rounds
    // are expected).
    const auto& rtp = member(r, "rtp");
    const uint64_t paidRounds = count(rtp, "paidRounds");
    EXPECT_EQ(paidRounds, 2400 + extraSpins - count(r, "freeSpins") - purchaseSpins +
                              count(r, "freePurchaseSpins") - count(r, "declinedSpins"));
    EXPECT_GT(paidRounds, 1200u);
    EXPECT_NEAR(number(rtp, "exact"), 0.90, 0.005);
    EXPECT_LT(number(rtp, "low"), number(rtp, "high"));
}

// Another client spends on the bot's account behind its back: the next reply's balance or
// free-spin count disagrees with the bot's ledger, and the bot says so and fails.
TEST_F(BotE2E, AnotherClientOnTheSameAccountIsAMismatch) {
    Bot bot(tree, {"--url", url(), "--players", "1", "--rounds", "100000000", "--duration", "60",
                   "--buy-rate", "0", "--fail-fast", "--verbose", "--json"});
    std::smatch login;
    const std::regex loginLine("login uid (\\d+) token ([0-9a-v]+)\n");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    std::string err;
    while (std::chrono::steady_clock::now() < deadline &&
           !std::regex_search(err = bot.Err(), login, loginLine)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(login.empty()) << logs(bot);

    Client c(port);
    const auto headers = kz4::e2e::PlayerHeaders(login[1], login[2]);
    slot::SpinReq req;
    req.set_bet(7);
    // A spin that moves the balance (its win differs from its cost) or uses up a free spin.
    bool moved = false;
    for (int i = 0; i < 20 && !moved; ++i) {
        slot::SpinRet ret;
        ASSERT_TRUE(
            ret.ParseFromString(c.Post("/kz4/slot/spin", req.SerializeAsString(), headers).Body));
        ASSERT_EQ(ret.err(), "");
        const std::string key = "\"totalWinGold\":";
        const auto at = ret.spinlist().find(key);
        ASSERT_NE(at, std::string::npos);
        const double win =
            utils::ParseFloat64(std::stod(ret.spinlist().substr(at + key.size())) / 30);
        moved = ret.spinlist().find("\"isFree\":true") != std::string::npos || win != 7;
    }
    ASSERT_TRUE(moved);

    const Bot::Ending end = bot.Finish(std::chrono::seconds(30));
    ASSERT_FALSE(end.Stopped) << "the bot did not stop at the mismatch; stopped, it ended with "
                              << end.Status << "\n"
                              << logs(bot);
    ASSERT_EQ(end.Status, 1) << logs(bot);
    const rapidjson::Document r = report(bot);
    ASSERT_TRUE(r.IsObject());
    EXPECT_EQ(flag(r, "ok"), 0);
    EXPECT_EQ(flag(r, "interrupted"), 1);
    EXPECT_EQ(entries(r, "errors"), 0u) << bot.Out();
    const auto& mismatches = member(r, "mismatches");
    ASSERT_TRUE(mismatches.IsObject() && mismatches.MemberCount() >= 1) << bot.Out();
    const std::string field = mismatches.MemberBegin()->name.GetString();
    EXPECT_TRUE(std::regex_match(
        field,
        std::regex(R"((spin|getInfo|getFreeInfo)\.(balance|free|freeSpCount|isFree|freeSpins))")))
        << bot.Out();
    EXPECT_GE(entries(r, "examples"), 1u);
}

// The dev controls on and a second set loaded beside the shipped one: triggering.json, whose
// features come every other spin, so its return is far from the shipped set's.
class BotE2EReelSets : public BotE2E {
protected:
    void prepare() override {
        tree.WriteConfig(kz4::e2e::ConfigYaml(port, "warn") +
                         "  Dev:\n    Enable: true\n  Game:\n    ReelSets:\n      - rtp_90.json\n"
                         "      - triggering.json\n");
        std::ofstream(tree.Root / "config/kz4/triggering.json") << kz4::e2e::TriggeringReels();
    }

    std::string shipped() const {
        return (tree.Root / "config/kz4/rtp_90.json").string();
    }

    std::string triggering() const {
        return (tree.Root / "config/kz4/triggering.json").string();
    }
};

// Five players over two sets: players 0, 2 and 4 on the first, 1 and 3 on the second. Each set's
// figures are its own players' and its exact RTP its own file's; the ledger holds on both.
TEST_F(BotE2EReelSets, EachPlayerPlaysOnItsSetAndEachSetIsReportedApart) {
    Bot bot(tree, {"--url", url(), "--players", "5", "--rounds", "150", "--seed", "5", "--buy-rate",
                   "0.05", "--reels", shipped(), "--reels", triggering(), "--json"});
    const Bot::Ending end = bot.Finish(std::chrono::seconds(120));
    ASSERT_FALSE(end.Stopped) << "the bot was still playing after 120 s\n" << logs(bot);
    ASSERT_EQ(end.Status, 0) << logs(bot);
    const rapidjson::Document r = report(bot);
    ASSERT_TRUE(r.IsObject());
    EXPECT_EQ(flag(r, "ok"), 1);
    EXPECT_EQ(flag(r, "interrupted"), 0);
    EXPECT_EQ(entries(r, "errors"), 0u) << bot.Out();
    EXPECT_EQ(entries(r, "mismatches"), 0u) << bot.Out();
    EXPECT_EQ(count(r, "rounds"), 750u);
    EXPECT_EQ(count(member(member(r, "latency"), "reelset"), "count"), 5u);

    const auto& sets = member(r, "reelSets");
    ASSERT_TRUE(sets.IsArray() && sets.Size() == 2) << bot.Out();
    const auto& first = sets[0];
    const auto& second = sets[1];
    EXPECT_EQ(text(first, "file"), shipped());
    EXPECT_EQ(text(second, "file"), triggering());
    EXPECT_EQ(count(first, "players"), 3u);
    EXPECT_EQ(count(second, "players"), 2u);
    EXPECT_EQ(count(first, "paidRounds") + count(second, "paidRounds"),
              count(member(r, "rtp"), "paidRounds"));
    // The second set's players really played the triggering set: most of their spins were free
    // spins of its features (about one spin in ten opens a paid round there, nine in ten on the
    // shipped set).
    EXPECT_LT(count(second, "paidRounds"), 100u) << bot.Out();
    EXPECT_GT(count(first, "paidRounds"), 225u) << bot.Out();
    const double exactShipped = number(first, "exact");
    const double exactTriggering = number(second, "exact");
    EXPECT_NEAR(exactShipped, 0.90, 0.005);
    EXPECT_GT(exactTriggering, 2 * exactShipped);
    // The aggregate stands beside the sets' exact figures weighted by their stakes.
    const double aggregate = number(member(r, "rtp"), "exact");
    EXPECT_GT(aggregate, exactShipped);
    EXPECT_LT(aggregate, exactTriggering);
}

// A set the server has not loaded: the first player put on it stops the run, which fails with
// the server's reason in the report and a hint on standard error.
TEST_F(BotE2EReelSets, ASetTheServerDidNotLoadStopsTheRun) {
    const std::string local = (tree.Root / "unknown.json").string();
    std::ofstream(local) << kz4::e2e::TriggeringReels();
    Bot bot(tree, {"--url", url(), "--players", "2", "--rounds", "1000000", "--reels", shipped(),
                   "--reels", local, "--json"});
    const Bot::Ending end = bot.Finish(std::chrono::seconds(60));
    ASSERT_FALSE(end.Stopped) << logs(bot);
    ASSERT_EQ(end.Status, 1) << logs(bot);
    const rapidjson::Document r = report(bot);
    ASSERT_TRUE(r.IsObject());
    EXPECT_EQ(flag(r, "ok"), 0);
    EXPECT_EQ(flag(r, "interrupted"), 1);
    EXPECT_GE(count(member(r, "errors"), "reelset"), 1u) << bot.Out();
    EXPECT_NE(bot.Out().find("no reel set unknown.json is loaded"), std::string::npos) << bot.Out();
    EXPECT_NE(bot.Err().find("could not be put on its reel set"), std::string::npos) << bot.Err();
}

// The bot's copy of a set is not the file the server loaded under that name: the server's exact
// RTP disagrees with the bot's, so the bot's yardstick would be wrong, and it says so.
TEST_F(BotE2EReelSets, AnotherFileUnderTheSameNameIsAMismatch) {
    std::filesystem::create_directories(tree.Root / "mine");
    const std::string mine = (tree.Root / "mine/triggering.json").string();
    // Column 0 never shows the scatter: the set never triggers.
    std::ofstream(mine) << kz4::e2e::TriggeringReels("[1,2,3,4,5,6]");
    Bot bot(tree, {"--url", url(), "--players", "2", "--rounds", "5", "--reels", shipped(),
                   "--reels", mine, "--json"});
    const Bot::Ending end = bot.Finish(std::chrono::seconds(60));
    ASSERT_FALSE(end.Stopped) << logs(bot);
    ASSERT_EQ(end.Status, 1) << logs(bot);
    const rapidjson::Document r = report(bot);
    ASSERT_TRUE(r.IsObject());
    EXPECT_EQ(entries(r, "errors"), 0u) << bot.Out();
    EXPECT_EQ(count(member(r, "mismatches"), "reelset.rtp"), 1u) << bot.Out();
    EXPECT_EQ(count(r, "rounds"), 10u);
}

// Without the dev controls the reel-set route is unknown: the run stops and says why.
TEST_F(BotE2E, SeveralSetsNeedTheDevControls) {
    const std::string other = (tree.Root / "config/kz4/other.json").string();
    std::ofstream(other) << kz4::e2e::TriggeringReels();
    Bot bot(tree, {"--url", url(), "--players", "1", "--rounds", "10", "--reels",
                   (tree.Root / "config/kz4/rtp_90.json").string(), "--reels", other, "--json"});
    const Bot::Ending end = bot.Finish(std::chrono::seconds(60));
    ASSERT_FALSE(end.Stopped) << logs(bot);
    ASSERT_EQ(end.Status, 1) << logs(bot);
    const rapidjson::Document r = report(bot);
    ASSERT_TRUE(r.IsObject());
    EXPECT_EQ(count(member(r, "errors"), "reelset"), 1u) << bot.Out();
    EXPECT_NE(bot.Out().find("404 (are the development controls on? KZ4.Dev.Enable: true)"),
              std::string::npos)
        << bot.Out();
    EXPECT_EQ(count(r, "rounds"), 0u);
    EXPECT_EQ(count(r, "sessions"), 0u);
}

// Two servers share the players; the second is restarted while the bot plays. Its requests to
// the stopped server go on to the first, and every player's balance and features come back from
// the store on either server, so the ledger holds throughout.
TEST(BotE2EStore, TwoServersOnOneStoreKeepTheLedgerThroughARestart) {
    RedisServer redis;
    kz4::e2e::StoreServer a(redis.Address());
    kz4::e2e::StoreServer b(redis.Address());
    Tree botTree;
    // 1000 rounds a player rather than 300: room for the restart to fall well inside the run on
    // a loaded machine.
    Bot bot(botTree, {"--url", a.Url(), "--url", b.Url(), "--players", "8", "--rounds", "1000",
                      "--seed", "11", "--buy-rate", "0.05", "--json"});
    auto logs = [&] {
        return "--- bot stdout\n" + bot.Out() + "\n--- bot stderr\n" + bot.Err() +
               "\n--- server a stderr\n" + a.tree.ReadFile("stderr.log") +
               "\n--- server b stderr\n" + b.tree.ReadFile("stderr.log");
    };
    // Every player has logged in once the store's uid counter reaches 8; the restart comes
    // after that, with the players in their rounds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (redis.Command({"GET", "kz4:uid"}) != "8" &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(redis.Command({"GET", "kz4:uid"}), "8") << logs();
    b.Stop();
    b.Start();
    // The bot was still playing when the second server was back.
    ASSERT_EQ(bot.WaitExit(std::chrono::milliseconds(20)), -1)
        << "the bot ended before the restart was over\n"
        << logs();
    const Bot::Ending end = bot.Finish(std::chrono::seconds(120));
    ASSERT_FALSE(end.Stopped) << "the bot was still playing after 120 s\n" << logs();
    ASSERT_EQ(end.Status, 0) << logs();
    rapidjson::Document r;
    r.Parse(bot.Out().c_str());
    ASSERT_TRUE(!r.HasParseError() && r.IsObject()) << logs();
    EXPECT_EQ(flag(r, "ok"), 1);
    EXPECT_EQ(flag(r, "interrupted"), 0);
    EXPECT_EQ(count(r, "sessions"), 8u);
    EXPECT_EQ(count(r, "rounds"), 8000u);
    EXPECT_EQ(entries(r, "errors"), 0u) << bot.Out();
    EXPECT_EQ(entries(r, "mismatches"), 0u) << bot.Out();
    EXPECT_GT(count(r, "failovers"), 0u) << bot.Out();
    EXPECT_EQ(count(member(member(r, "latency"), "auth"), "count"), 8u);
}

TEST(BotE2ENoServer, NothingListeningIsAConnectError) {
    Tree tree;
    const int port = kz4::e2e::FreePort();
    Bot bot(tree, {"--url", "http://127.0.0.1:" + std::to_string(port), "--players", "2",
                   "--rounds", "5", "--json"});
    const Bot::Ending end = bot.Finish(std::chrono::seconds(30));
    ASSERT_FALSE(end.Stopped) << bot.Out() << bot.Err();
    ASSERT_EQ(end.Status, 1) << bot.Out() << bot.Err();
    rapidjson::Document r;
    r.Parse(bot.Out().c_str());
    ASSERT_TRUE(r.IsObject()) << bot.Out();
    EXPECT_EQ(count(member(r, "errors"), "connect"), 2u) << bot.Out();
    EXPECT_EQ(count(r, "rounds"), 0u);
    EXPECT_EQ(flag(r, "ok"), 0);
}

}  // namespace
