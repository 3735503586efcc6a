/*
 * Starts the server as a child process, drives its game address over HTTP and compares what the
 * admin address answers on /metrics and /healthz with figures the tests work out themselves. A
 * test writes a config and reels into a Tree, launches a Process on it, waits for the game port,
 * and then sends requests through Client objects. Expected counts, stakes and wins are derived
 * from the replies alone and then matched against a parsed scrape. The MetricsE2E tests share one
 * server, so its counters carry over from one test to the next; the other tests launch their own
 * to control how it starts, stops or is loaded.
 */
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "pb/auth2/auth2.pb.h"
#include "pb/slot/slot.pb.h"

#include "src/KZ4/analysis/exact.h"
#include "src/KZ4/config/axis.h"
#include "src/KZ4/metrics/metrics_testing.h"
#include "tests/e2e/harness.h"

namespace {

using kz4::e2e::Client;
using kz4::e2e::Process;
using kz4::e2e::Tree;
using kz4::metrics::ParseScrape;
using kz4::metrics::SampleLabels;
using kz4::metrics::Samples;

// The two-space indent makes Admin a child of the top-level mapping that the text before it ended
// in, so this has to be appended straight after ConfigYaml's result. Another fragment with the
// same indent, such as the Dev one below, can follow it.
std::string adminYaml(int adminPort) {
    return "  Admin:\n    Listen: 127.0.0.1:" + std::to_string(adminPort) + "\n";
}

// The admin listener's scrape.
std::string scrapeOf(int adminPort) {
    Client admin(adminPort);
    auto r = admin.Send("GET", "/metrics", "");
    // A bad status is recorded but the body is still returned, because gtest's ASSERT macros
    // compile only in functions that return void.
    EXPECT_EQ(r.Status, 200);
    return r.Body;
}

// Sockets of process pid listening on TCP: its descriptors' socket inodes that /proc/net/tcp
// and tcp6 list in state LISTEN (0A).
int listeningSockets(pid_t pid) {
    std::set<std::string> inodes;
    const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    // When the directory cannot be opened the set stays empty and the result is 0, which callers
    // see as a wrong count rather than an error.
    if (DIR* d = opendir(fdDir.c_str())) {
        while (dirent* e = readdir(d)) {
            char target[128] = {};
            const std::string link = fdDir + "/" + e->d_name;
            // readlink adds no terminator and returns -1 on failure, so the string is built from
            // the returned length, and a failed read becomes an empty string that the prefix test
            // rejects.
            const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
            const std::string t(target, n > 0 ? static_cast<size_t>(n) : 0);
            if (t.rfind("socket:[", 0) == 0) {
                // Keeps only the digits: "socket:[12345]" has 14 characters, so substr(8, 5)
                // yields "12345", the form in which the tables print the inode.
                inodes.insert(t.substr(8, t.size() - 9));
            }
        }
        closedir(d);
    }
    int listening = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
            // The columns are read by position, as the inode is the tenth whitespace-separated
            // field. The two queue sizes are joined by a colon and so count as one field, as do
            // the timer and its expiry.
            fields >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >>
                inode;
            // Both conditions are needed: the tables list the sockets of other processes too, and
            // this process also owns connected sockets, which are in other states.
            if (state == "0A" && inodes.count(inode) > 0) {
                ++listening;
            }
        }
    }
    return listening;
}

// Keeps one server and its files for the whole suite. Since counters accumulate,
// ScrapeCountsAKnownSequenceExactly, which accepts no request series it did not cause, has to run
// before the tests that post to /kz4/slot/heart; gtest's default of running tests in the order
// they are defined provides that.
class MetricsE2E : public testing::Test {
protected:
    static void SetUpTestSuite() {
        tree = new Tree();
        port = kz4::e2e::FreePort();
        adminPort = kz4::e2e::FreePort();
        tree->WriteConfig(kz4::e2e::ConfigYaml(port, "info") + adminYaml(adminPort));
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before WriteReels is given the same path.
        std::ofstream(tree->Root / "fixture.json") << kz4::e2e::TriggeringReels();
        tree->WriteReels(tree->Root / "fixture.json");
        server = new Process(*tree, {});
        ASSERT_TRUE(server->WaitListening(port)) << tree->ReadFile("stderr.log");
    }

    static void TearDownTestSuite() {
        // The process was started on the tree, so it is deleted first.
        delete server;
        delete tree;
    }

    static std::string scrapeText() {
        return scrapeOf(adminPort);
    }

    static Tree* tree;
    static Process* server;
    static int port;
    static int adminPort;
};

Tree* MetricsE2E::tree = nullptr;
Process* MetricsE2E::server = nullptr;
int MetricsE2E::port = 0;
int MetricsE2E::adminPort = 0;

// What the scrape must show, kept by the test from the replies it got.
struct Expected {
    // The outcome is "ok", the err key of a refusal, "empty" for an empty reply or "not_found"; an
    // unknown path is tallied under the route "other".
    std::map<std::pair<std::string, std::string>, int> Requests;  // route, outcome
    std::map<std::string, int> Spins;                             // by kind
    double Stakes = 0;
    double Wins = 0;
};

// The test's own model of one player, updated from replies. Balance has to start at what a new
// login holds, because the first spin's win is worked out from it; FgCount and Bought decide how
// the next spin is classed.
struct Player {
    std::string Uid;
    std::string Token;
    double Balance = 100000;
    int64_t FgCount = 0;
    bool Bought = false;
};

// Plays two players through known steps and adds some refusals, tallying each request as it goes,
// then checks one scrape in both directions: the expected series have their counts, and no other
// request series has one. The optional promtool check comes last, so that skipping it leaves the
// comparisons done.
TEST_F(MetricsE2E, ScrapeCountsAKnownSequenceExactly) {
    Expected want;
    Client c(port);
    // Sends on the one connection c, with player headers only when p is given. It expects status
    // 200 even for refusals, which the server reports in the body, so the request for an unknown
    // route further down bypasses it.
    auto post = [&](const std::string& route, const std::string& body, const Player* p) {
        auto r = c.Post(route, body,
                        p != nullptr ? kz4::e2e::PlayerHeaders(p->Uid, p->Token)
                                     : std::vector<std::pair<std::string, std::string>>{});
        EXPECT_EQ(r.Status, 200) << route;
        return r.Body;
    };

    std::vector<Player> players(3);
    for (Player& p : players) {
        auth2::AuthReq req;
        req.set_gametype("KZ4");
        auth2::AuthRet ret;
        ASSERT_TRUE(ret.ParseFromString(post("/auth/auth", req.SerializeAsString(), nullptr)));
        p.Uid = ret.user().uid();
        p.Token = ret.token();
        ++want.Requests[{"/auth/auth", "ok"}];
    }

    // One spin: its kind follows from the player's record before it, its stake from the kind,
    // its win from the balance change.
    std::string lastSpinList;
    auto spin = [&](Player& p, double bet) {
        const std::string kind = p.Bought ? "purchase" : p.FgCount > 0 ? "free" : "base";
        // With a bet of 2, a base spin stakes 2 and a free one 0; a bought series at bet 1 stakes
        // 20. Purchase is tested before free, so a bought spin is charged whatever FgCount says.
        const double stake = kind == "purchase" ? 20 * bet : kind == "free" ? 0 : bet;
        slot::SpinReq req;
        req.set_bet(bet);
        slot::SpinRet ret;
        ASSERT_TRUE(ret.ParseFromString(post("/kz4/slot/spin", req.SerializeAsString(), &p)));
        ASSERT_EQ(ret.err(), "");
        lastSpinList = ret.spinlist();
        ++want.Requests[{"/kz4/slot/spin", "ok"}];
        ++want.Spins[kind];
        want.Stakes += stake;
        // The win is what the balance gained beyond the stake: from 100000 with stake 2, a new
        // balance of 100003 gives 100003 - 99998 = 5. This has to come before p.Balance is
        // overwritten on the next line.
        want.Wins += ret.balance() - (p.Balance - stake);
        p.Balance = ret.balance();
        p.FgCount = ret.free();
        // A purchase covers one spin only; later spins of the series are classed by the free count
        // in the reply.
        p.Bought = false;
    };

    // A: base spins until one triggers (the fixture's scatter stands in half of column 0's
    // windows, so each spin triggers with chance 1/2), the choice of 10 free games, then spins
    // through them and back into the base game.
    Player& a = players[0];
    // At chance 1/2 per spin, 40 spins all miss with probability 1/2^40, about one in 10^12, so
    // running out points to a real fault and not bad luck.
    constexpr int maxTriggerSpins = 40;
    bool triggered = false;
    for (int i = 0; i < maxTriggerSpins && !triggered; ++i) {
        spin(a, 2);
        triggered = lastSpinList.find("\"isScatter\":true") != std::string::npos;
    }
    ASSERT_TRUE(triggered) << "no trigger in " << maxTriggerSpins << " base spins";
    slot::PlayerSelectReq choice;
    choice.set_select(5);
    slot::PlayerSelectRet chosen;
    ASSERT_TRUE(
        chosen.ParseFromString(post("/kz4/slot/playerSelect", choice.SerializeAsString(), &a)));
    ASSERT_EQ(chosen.err(), "");
    ++want.Requests[{"/kz4/slot/playerSelect", "ok"}];
    slot::GetInfoRet info;
    ASSERT_TRUE(info.ParseFromString(post("/kz4/slot/getInfo", "", &a)));
    ++want.Requests[{"/kz4/slot/getInfo", "ok"}];
    // The choice changed the free games outside a spin, so the model takes the new count from
    // getInfo. Without this the next spin would be classed by the count of the last base spin.
    a.FgCount = info.freespcount();
    for (int i = 0; i < 48; ++i) {
        spin(a, 2);
    }

    // B: a bought series, then base spins.
    Player& b = players[1];
    slot::BuyFreeReq buy;
    buy.set_bet(1);
    buy.set_count(1);
    buy.set_buybonus(20);
    slot::BuyFreeRet bought;
    ASSERT_TRUE(bought.ParseFromString(post("/kz4/slot/buyFree", buy.SerializeAsString(), &b)));
    ASSERT_EQ(bought.count(), 1);
    ++want.Requests[{"/kz4/slot/buyFree", "ok"}];
    // The price is tallied at the next spin and not here: b.Balance stays as it is, and the first
    // of the 40 spins counts as a purchase with stake 20 * 1 = 20.
    b.Bought = true;
    for (int i = 0; i < 40; ++i) {
        spin(b, 1);
    }
    ASSERT_GT(want.Spins["free"], 0) << "the fixture should have triggered a feature";

    // Refusals: a wrong token (err key), no uid (empty reply), no such route.
    Player wrong = players[2];
    // wrong is a copy of a player who did log in, so the uid is known to the server and only the
    // token is off.
    wrong.Token = "not-the-token";
    slot::SpinReq one;
    one.set_bet(1);
    for (int i = 0; i < 2; ++i) {
        slot::SpinRet ret;
        ASSERT_TRUE(ret.ParseFromString(post("/kz4/slot/spin", one.SerializeAsString(), &wrong)));
        EXPECT_EQ(ret.err(), "server.dlgq");
        ++want.Requests[{"/kz4/slot/spin", "server.dlgq"}];
    }
    EXPECT_EQ(post("/kz4/slot/getInfo", "", nullptr), "");
    ++want.Requests[{"/kz4/slot/getInfo", "empty"}];
    EXPECT_EQ(c.Post("/kz4/slot/nothing", "").Status, 404);
    ++want.Requests[{"other", "not_found"}];

    // One scrape serves all the comparisons and the promtool check, so they judge the same text.
    const std::string text = scrapeText();
    const Samples got = ParseScrape(text);
    for (const auto& [kind, n] : want.Spins) {
        EXPECT_EQ(got.Get("kz4_spins_total", {{"kind", kind}}), n) << kind;
    }
    // The duration series carry no outcome label, so accepted and refused spins are added together
    // for them.
    const int spinRequests =
        want.Requests[{"/kz4/slot/spin", "ok"}] + want.Requests[{"/kz4/slot/spin", "server.dlgq"}];
    for (const auto& [key, n] : want.Requests) {
        EXPECT_EQ(got.Get("kz4_requests_total", {{"route", key.first}, {"outcome", key.second}}), n)
            << key.first << " " << key.second;
    }
    // Every request series with a count is one the test expects.
    for (const auto& [series, v] : got.Values) {
        // Series that stand at zero are let through; only a count the test did not cause is an
        // error.
        if (series.first == "kz4_requests_total" && v > 0) {
            EXPECT_TRUE(
                want.Requests.count({series.second.at("route"), series.second.at("outcome")}) > 0)
                << series.second.at("route") << " " << series.second.at("outcome");
        }
    }
    EXPECT_EQ(got.Get("kz4_request_duration_seconds_count", {{"route", "/kz4/slot/spin"}}),
              spinRequests);
    EXPECT_EQ(got.Get("kz4_request_duration_seconds_bucket",
                      {{"route", "/kz4/slot/spin"}, {"le", "+Inf"}}),
              spinRequests);
    // Stakes are sums of whole numbers (0, 1, 2 and 20), which doubles hold exactly, so equality
    // is right here. Wins come from subtracting balances and need a tolerance. A missing series
    // reads as -1, which no expected win total can match.
    EXPECT_EQ(got.Get("kz4_stakes_total"), want.Stakes);
    EXPECT_NEAR(got.Get("kz4_wins_total").value_or(-1), want.Wins, 1e-6);
    EXPECT_NEAR(got.Get("kz4_rtp_observed").value_or(-1), want.Wins / want.Stakes, 1e-9);
    EXPECT_EQ(got.Get("kz4_live_players"), 3);
    EXPECT_EQ(got.Get("kz4_open_connections"), 1);  // c; the admin listener's own are not counted
    EXPECT_EQ(got.Get("kz4_forced_spins_total"), 0);

    // The designed figure is the math code's for the loaded file, this build's walk orders.
    const auto reels = kz4::config::ReadAxisConfig(tree->Root / "fixture.json");
    ASSERT_TRUE(reels.Ok()) << reels.Error();
    const auto exact = kz4::analysis::AnalyseConfig(*reels);
    EXPECT_NEAR(got.Get("kz4_rtp_exact", {{"reel_set", "rtp_90.json"}}).value_or(-1),
                exact.RandomRtpBuilt, 1e-12);
    // Choices is indexed from 0, so entry 4 belongs to choice 5.
    EXPECT_NEAR(got.Get("kz4_rtp_exact_choice", {{"reel_set", "rtp_90.json"}, {"choice", "5"}})
                    .value_or(-1),
                exact.Choices.at(4).RtpBuilt, 1e-12);

    if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
        // The test command sets KZ4_REQUIRE_TOOLS=1: there a missing tool fails the run.
        const char* require = std::getenv("KZ4_REQUIRE_TOOLS");
        if (require != nullptr && std::string(require) == "1") {
            FAIL() << "promtool (Debian package prometheus) is not installed";
        }
        GTEST_SKIP() << "promtool (Debian package prometheus) is not installed";
    }
    std::ofstream(tree->Root / "scrape.txt") << text;
    const std::string cmd =
        "promtool check metrics < '" + (tree->Root / "scrape.txt").string() + "' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string report;
    char buf[512];
    while (fgets(buf, sizeof(buf), p) != nullptr) {
        report += buf;
    }
    // The pipe is read to its end before pclose, which waits for the command and returns its wait
    // status; 0 means promtool exited with no complaint. Its error output was merged into the
    // report by 2>&1.
    EXPECT_EQ(pclose(p), 0) << report;
}

TEST_F(MetricsE2E, ConnectionsCloseOutOfTheGauge) {
    auto open = [] { return ParseScrape(scrapeText()).Get("kz4_open_connections").value_or(-1); };
    // The server sees a close when it next reads that connection: wait for the gauge, bounded.
    auto settle = [&](double want) {
        // Polls for at most five seconds and then returns a fresh reading, so a failed check shows
        // the gauge's real value and not just a timeout.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (open() != want && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return open();
    };
    // Every earlier game connection (the start-up probe, other tests' clients) is closed by now,
    // though the server may not have seen each close yet.
    ASSERT_EQ(settle(0), 0);
    {
        Client c1(port);
        Client c2(port);
        EXPECT_EQ(c1.Post("/kz4/slot/heart", "").Status, 200);
        EXPECT_EQ(c2.Post("/kz4/slot/heart", "").Status, 200);
        // Both clients have had a reply, so the server already holds both connections and no
        // waiting is needed. The count of exactly 2 relies on the gauge having settled at 0 first.
        EXPECT_EQ(open(), 2);
    }
    EXPECT_EQ(settle(0), 0);
}

TEST_F(MetricsE2E, HealthAndListenersWhenOn) {
    Client admin(adminPort);
    auto r = admin.Send("GET", "/healthz", "");
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Body, "ok\n");
    EXPECT_EQ(admin.Send("GET", "/nothing", "").Status, 404);
    // The game address answers as before: the admin paths are not served there.
    Client game(port);
    EXPECT_EQ(game.Send("GET", "/metrics", "").Status, 404);
    EXPECT_EQ(listeningSockets(server->Pid), 2);
}

// Logs in a new player on c; the uid and token, or empty ones when the login failed.
std::pair<std::string, std::string> login(Client& c) {
    auth2::AuthReq req;
    req.set_gametype("KZ4");
    auth2::AuthRet ret;
    EXPECT_TRUE(ret.ParseFromString(c.Post("/auth/auth", req.SerializeAsString()).Body));
    return {ret.user().uid(), ret.token()};
}

// SIGTERM turns the health check to 503 at once, while a request already in flight (a spin that
// the development controls' delay holds after it was booked) still gets its reply; the server
// then ends with status 0.
TEST(MetricsStop, HealthFailsAtTheSignalWhileARequestInFlightFinishes) {
    Tree tree;
    const int port = kz4::e2e::FreePort();
    const int adminPort = kz4::e2e::FreePort();
    tree.WriteConfig(kz4::e2e::ConfigYaml(port, "info") + adminYaml(adminPort) +
                     "  Dev:\n    Enable: true\n");
    tree.WriteReels();
    Process server(tree, {});
    ASSERT_TRUE(server.WaitListening(port)) << tree.ReadFile("stderr.log");
    auto health = [adminPort] { return Client(adminPort).Send("GET", "/healthz", "").Status; };
    auto baseSpins = [adminPort] {
        return ParseScrape(scrapeOf(adminPort))
            .Get("kz4_spins_total", {{"kind", "base"}})
            .value_or(-1);
    };
    ASSERT_EQ(health(), 200);

    Client c(port);
    const auto player = login(c);
    auto headers = kz4::e2e::PlayerHeaders(player.first, player.second);
    headers.emplace_back("Content-Type", "application/json");
    // Arms a delay of 2000 ms for one request. The signal and the turn of the health check have to
    // fit into those two seconds, since the test later requires that the reply is still
    // outstanding.
    const auto armed = c.Post("/kz4/dev/fault", R"({"delayMs":2000,"count":1})", headers);
    ASSERT_NE(armed.Body.find("\"err\":\"\""), std::string::npos) << armed.Body;

    // Read before the thread starts, so that the delayed spin is the one step above it.
    const double booked = baseSpins();
    std::atomic<bool> answered{false};
    std::optional<kz4::e2e::Reply> reply;
    std::string failure;
    // Declared after answered, reply and failure: if an ASSERT leaves the test early, the jthread
    // joins in its destructor while the variables it writes still exist. An exception escaping the
    // thread would end the whole test program, so it is kept as text.
    std::jthread inFlight([&] {
        Client slow(port);
        slot::SpinReq req;
        req.set_bet(1);
        try {
            reply = slow.Post("/kz4/slot/spin", req.SerializeAsString(),
                              kz4::e2e::PlayerHeaders(player.first, player.second));
        } catch (const std::exception& e) {
            failure = e.what();
        }
        // Set after the catch, so a failed request also counts as finished and the checks below do
        // not take it for one still held.
        answered.store(true);
    });
    // The spin is booked before the delay holds its reply: once it counts, it is in flight.
    const auto bookedBy = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (baseSpins() == booked && std::chrono::steady_clock::now() < bookedBy) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(baseSpins(), booked + 1) << "the delayed spin was not booked";
    ASSERT_FALSE(answered.load()) << "the delay did not hold the reply";

    ASSERT_EQ(::kill(server.Pid, SIGTERM), 0);
    // The signal is handled on the server's own time: wait for the health check to turn.
    int status = 200;
    const auto turnedBy = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((status = health()) == 200 && std::chrono::steady_clock::now() < turnedBy) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(status, 503);
    EXPECT_FALSE(answered.load()) << "the health check turned only after the reply";

    // reply and failure are plain variables written by the thread; the join is what makes reading
    // them here well defined.
    inFlight.join();
    ASSERT_TRUE(reply.has_value()) << "the request in flight got no reply: " << failure;
    EXPECT_EQ(reply->Status, 200);
    slot::SpinRet ret;
    ASSERT_TRUE(ret.ParseFromString(reply->Body));
    EXPECT_EQ(ret.err(), "");
    EXPECT_TRUE(reply->Closed) << "a reply while stopping closes its connection";
    const int ended = server.WaitExit(std::chrono::seconds(10));
    ASSERT_NE(ended, -1) << "still running";
    EXPECT_TRUE(WIFEXITED(ended) && WEXITSTATUS(ended) == 0) << ended;
}

// Several connections spin on several I/O threads while the admin listener scrapes: no count is
// lost, and no scrape sees a count fall. Run under ThreadSanitizer by the test command.
TEST(MetricsConcurrency, CountsEveryRequestOfSeveralConnections) {
    constexpr int players = 4;
    constexpr int spinsEach = 50;
    Tree tree;
    const int port = kz4::e2e::FreePort();
    const int adminPort = kz4::e2e::FreePort();
    tree.WriteConfig(kz4::e2e::ConfigYaml(port, "warn", players) + adminYaml(adminPort));
    tree.WriteReels();
    Process server(tree, {});
    ASSERT_TRUE(server.WaitListening(port)) << tree.ReadFile("stderr.log");

    struct Played {
        int Spins = 0;
        double Stakes = 0;
        double Wins = 0;
        std::string Error;
    };

    // Sized before the threads start and never resized, so each thread can write its own element
    // through a reference without a lock. The elements are read only after the block below has
    // joined the pool.
    std::vector<Played> played(players);
    std::atomic<int> running{players};
    {
        std::vector<std::jthread> pool;
        for (int t = 0; t < players; ++t) {
            pool.emplace_back([&, t] {
                Played& mine = played[static_cast<size_t>(t)];
                try {
                    Client c(port);
                    const auto [uid, token] = login(c);
                    double balance = 100000;
                    int64_t fgCount = 0;
                    slot::SpinReq req;
                    req.set_bet(1);
                    for (int i = 0; i < spinsEach; ++i) {
                        slot::SpinRet ret;
                        const auto r = c.Post("/kz4/slot/spin", req.SerializeAsString(),
                                              kz4::e2e::PlayerHeaders(uid, token));
                        if (!ret.ParseFromString(r.Body) || !ret.err().empty()) {
                            mine.Error = "spin " + std::to_string(i) + ": " + ret.err();
                            break;
                        }
                        // Nobody buys a series here, so a spin costs either nothing, while free
                        // games remain, or the bet of 1.
                        const double stake = fgCount > 0 ? 0 : 1;
                        ++mine.Spins;
                        mine.Stakes += stake;
                        mine.Wins += ret.balance() - (balance - stake);
                        balance = ret.balance();
                        fgCount = ret.free();
                    }
                } catch (const std::exception& e) {
                    mine.Error = e.what();
                }
                // Reached after a normal end, a refused spin and an exception alike; otherwise the
                // scraping loop would go on until one of its other bounds.
                running.fetch_sub(1);
            });
        }
        // Scrapes while they play, bounded in count and time; counters never go back.
        double seen = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (int i = 0;
             i < 5000 && running.load() > 0 && std::chrono::steady_clock::now() < deadline; ++i) {
            const double now =
                ParseScrape(scrapeOf(adminPort))
                    .Get("kz4_requests_total", {{"route", "/kz4/slot/spin"}, {"outcome", "ok"}})
                    .value_or(-1);
            // A missing series reads as -1 and fails even the first comparison with 0.
            EXPECT_GE(now, seen);
            seen = now;
        }
    }

    int spins = 0;
    double stakes = 0;
    double wins = 0;
    for (const Played& p : played) {
        EXPECT_EQ(p.Error, "");
        spins += p.Spins;
        stakes += p.Stakes;
        wins += p.Wins;
    }
    // 4 players with 50 spins each must make 200. A player who stopped early would make the totals
    // below meaningless, so the test ends here in that case.
    ASSERT_EQ(spins, players * spinsEach);
    const Samples got = ParseScrape(scrapeOf(adminPort));
    EXPECT_EQ(got.Get("kz4_requests_total", {{"route", "/kz4/slot/spin"}, {"outcome", "ok"}}),
              spins);
    EXPECT_EQ(got.Get("kz4_request_duration_seconds_count", {{"route", "/kz4/slot/spin"}}), spins);
    EXPECT_EQ(got.Get("kz4_requests_total", {{"route", "/auth/auth"}, {"outcome", "ok"}}), players);
    double byKind = 0;
    for (const char* kind : {"base", "free", "purchase"}) {
        // How the spins divide between base and free depends on chance, so only the sum over the
        // kinds is compared. A missing kind subtracts 1 and breaks the equality.
        byKind += got.Get("kz4_spins_total", {{"kind", kind}}).value_or(-1);
    }
    EXPECT_EQ(byKind, spins);
    EXPECT_EQ(got.Get("kz4_stakes_total"), stakes);
    EXPECT_NEAR(got.Get("kz4_wins_total").value_or(-1), wins, 1e-6);
    EXPECT_EQ(got.Get("kz4_live_players"), players);
}

TEST(MetricsOff, NothingListensButTheGameAddress) {
    Tree tree;
    const int port = kz4::e2e::FreePort();
    tree.WriteConfig(kz4::e2e::ConfigYaml(port, "info") + "  Admin:\n    Listen: \"\"\n");
    tree.WriteReels();
    Process server(tree, {});
    ASSERT_TRUE(server.WaitListening(port)) << tree.ReadFile("stderr.log");
    // Counts the listeners of the whole process, so one opened on any other port would show up
    // too.
    EXPECT_EQ(listeningSockets(server.Pid), 1);
}

// Occupies the admin port before the launch and expects the server to exit with status 1 and name
// that address on standard error, rather than run on without its admin listener.
TEST(MetricsOff, AdminAddressInUseStopsTheStart) {
    Tree tree;
    const int port = kz4::e2e::FreePort();
    const int adminPort = kz4::e2e::FreePort();
    const int taken = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(taken, 0);
    // The harness keeps FreePort's port bound with SO_REUSEADDR; this listener joins it so.
    const int on = 1;
    ASSERT_EQ(setsockopt(taken, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)), 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(adminPort));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    tree.WriteConfig(kz4::e2e::ConfigYaml(port, "info") + adminYaml(adminPort));
    tree.WriteReels();
    Process server(tree, {});
    const int status = server.WaitExit();
    // The port has to stay taken until the server has exited; closing it before the assertions
    // means that a failing one leaves no descriptor open.
    close(taken);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(tree.ReadFile("stderr.log").find("listen tcp 127.0.0.1:" + std::to_string(adminPort)),
              std::string::npos)
        << tree.ReadFile("stderr.log");
}

}  // namespace
