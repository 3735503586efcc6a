#include <chrono>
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

#include "lib/utils/utils.h"
#include "tests/e2e/harness.h"

namespace {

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
            kill(Pid, SIGKILL);
            waitpid(Pid, nullptr, 0);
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

    std::string Out() const {
        return Dir.ReadFile("bot.out");
    }

    std::string Err() const {
        return Dir.ReadFile("bot.err");
    }
};

const rapidjson::Value& member(const rapidjson::Value& v, const char* key) {
    static const rapidjson::Value none;
    auto it = v.FindMember(key);
    return it == v.MemberEnd() ? none : it->value;
}

// A server with the shipped reel set on a free loopback port.
class BotE2E : public testing::Test {
protected:
    void SetUp() override {
        port = kz4::e2e::FreePort();
        tree.WriteConfig(kz4::e2e::ConfigYaml(port, "warn"));
        tree.WriteReels();
        server = std::make_unique<Process>(tree, std::vector<std::string>{});
        ASSERT_TRUE(server->WaitListening(port)) << tree.ReadFile("stderr.log");
    }

    std::string url() const {
        return "http://127.0.0.1:" + std::to_string(port);
    }

    // The bot's JSON report.
    rapidjson::Document report(const Bot& bot) {
        rapidjson::Document doc;
        doc.Parse(bot.Out().c_str());
        EXPECT_TRUE(!doc.HasParseError() && doc.IsObject()) << bot.Out() << bot.Err();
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
    ASSERT_EQ(bot.WaitExit(std::chrono::seconds(120)), 0) << bot.Out() << bot.Err();
    const rapidjson::Document r = report(bot);
    ASSERT_TRUE(r.IsObject());
    EXPECT_TRUE(member(r, "ok").IsTrue());
    EXPECT_EQ(member(r, "players").GetInt(), 8);
    EXPECT_EQ(member(r, "sessions").GetUint64(), 8u);
    EXPECT_EQ(member(r, "rounds").GetUint64(), 2400u);
    EXPECT_EQ(member(r, "errors").MemberCount(), 0u);
    EXPECT_EQ(member(r, "mismatches").MemberCount(), 0u);
    const auto& latency = member(r, "latency");
    EXPECT_EQ(member(member(latency, "auth"), "count").GetUint64(), 8u);
    EXPECT_EQ(member(member(latency, "spin"), "count").GetUint64(),
              2400 + member(r, "extraSpins").GetUint64());
    // A heartbeat every 25 rounds; getInfo at the start, every 50 rounds and at the end.
    EXPECT_EQ(member(member(latency, "heart"), "count").GetUint64(), 8u * 12);
    EXPECT_EQ(member(member(latency, "getInfo"), "count").GetUint64(), 8u * 8);
    // Purchases were asked for; the spin after each taken one pays it, a second series later.
    const uint64_t purchases = member(r, "purchases").GetUint64();
    EXPECT_GT(purchases, 0u);
    EXPECT_GE(member(r, "purchaseSpins").GetUint64(), purchases);
    EXPECT_LE(member(r, "purchaseSpins").GetUint64(), 2 * purchases);
    // Every spin is a free spin, a purchase spin (a purchase paid in a free game is both), a
    // declined one or the start of one paid round. How many of each comes from the server's
    // draws, so the split is checked exactly and its size only loosely (about 2,000 paid rounds
    // are expected).
    const auto& rtp = member(r, "rtp");
    const uint64_t paidRounds = member(rtp, "paidRounds").GetUint64();
    EXPECT_EQ(paidRounds, 2400 + member(r, "extraSpins").GetUint64() -
                              member(r, "freeSpins").GetUint64() -
                              member(r, "purchaseSpins").GetUint64() +
                              member(r, "freePurchaseSpins").GetUint64() -
                              member(r, "declinedSpins").GetUint64());
    EXPECT_GT(paidRounds, 1200u);
    EXPECT_NEAR(member(rtp, "exact").GetDouble(), 0.90, 0.005);
    EXPECT_LT(member(rtp, "low").GetDouble(), member(rtp, "high").GetDouble());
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
    ASSERT_FALSE(login.empty()) << err;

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

    ASSERT_EQ(bot.WaitExit(std::chrono::seconds(30)), 1) << bot.Out() << bot.Err();
    const rapidjson::Document r = report(bot);
    ASSERT_TRUE(r.IsObject());
    EXPECT_TRUE(member(r, "ok").IsFalse());
    EXPECT_TRUE(member(r, "interrupted").IsTrue());
    EXPECT_EQ(member(r, "errors").MemberCount(), 0u) << bot.Out();
    const auto& mismatches = member(r, "mismatches");
    ASSERT_GE(mismatches.MemberCount(), 1u) << bot.Out();
    const std::string field = mismatches.MemberBegin()->name.GetString();
    EXPECT_TRUE(std::regex_match(
        field,
        std::regex(R"((spin|getInfo|getFreeInfo)\.(balance|free|freeSpCount|isFree|freeSpins))")))
        << bot.Out();
    EXPECT_GE(member(r, "examples").Size(), 1u);
}

TEST(BotE2ENoServer, NothingListeningIsAConnectError) {
    Tree tree;
    const int port = kz4::e2e::FreePort();
    Bot bot(tree, {"--url", "http://127.0.0.1:" + std::to_string(port), "--players", "2",
                   "--rounds", "5", "--json"});
    ASSERT_EQ(bot.WaitExit(std::chrono::seconds(30)), 1) << bot.Out() << bot.Err();
    rapidjson::Document r;
    r.Parse(bot.Out().c_str());
    ASSERT_TRUE(r.IsObject()) << bot.Out();
    EXPECT_EQ(member(member(r, "errors"), "connect").GetUint64(), 2u) << bot.Out();
    EXPECT_EQ(member(r, "rounds").GetUint64(), 0u);
    EXPECT_TRUE(member(r, "ok").IsFalse());
}

}  // namespace
