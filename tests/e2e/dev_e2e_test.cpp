#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include "pb/auth2/auth2.pb.h"
#include "pb/dev/dev.pb.h"
#include "pb/slot/slot.pb.h"

#include "lib/buildinfo/buildinfo.h"
#include "lib/game/store/store_testing.h"
#include "lib/utils/digest.h"
#include "src/KZ4/config/axis.h"
#include "tests/e2e/harness.h"

namespace {

using kz4::e2e::Client;
using kz4::e2e::Process;
using kz4::e2e::Tree;
using Headers = std::vector<std::pair<std::string, std::string>>;

std::string devConfig(int port, const std::string& extra = "") {
    return kz4::e2e::ConfigYaml(port, "info") + "  Dev:\n    Enable: true\n" + extra;
}

struct Player {
    std::string Uid;
    std::string Token;
};

Player login(Client& c) {
    auth2::AuthReq req;
    req.set_gametype("KZ4");
    auto r = c.Post("/auth/auth", req.SerializeAsString());
    auth2::AuthRet ret;
    EXPECT_TRUE(ret.ParseFromString(r.Body));
    return {ret.user().uid(), ret.token()};
}

Headers headers(const Player& p, bool json) {
    Headers h = kz4::e2e::PlayerHeaders(p.Uid, p.Token);
    if (json) {
        h.emplace_back("Content-Type", "application/json");
    }
    return h;
}

// A control request with a JSON body; the reply's text and its decoded message.
template <class Ret>
Ret devJson(Client& c,
            const Player& p,
            const std::string& route,
            const std::string& body,
            std::string* text = nullptr) {
    auto r = c.Post("/kz4/dev/" + route, body, headers(p, true));
    EXPECT_EQ(r.Status, 200) << route;
    EXPECT_EQ(r.Headers["content-type"], "application/json") << route;
    Ret ret;
    EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(r.Body, &ret).ok()) << r.Body;
    if (text != nullptr) {
        *text = r.Body;
    }
    return ret;
}

template <class Ret, class Req>
Ret devProto(Client& c, const Player& p, const std::string& route, const Req& req) {
    auto r = c.Post("/kz4/dev/" + route, req.SerializeAsString(), headers(p, false));
    EXPECT_EQ(r.Status, 200) << route;
    EXPECT_EQ(r.Headers["content-type"], "application/x-protobuf") << route;
    Ret ret;
    EXPECT_TRUE(ret.ParseFromString(r.Body)) << route;
    return ret;
}

template <class Ret, class Req>
Ret game(Client& c, const Player& p, const std::string& route, const Req& req) {
    auto r = c.Post("/kz4/slot/" + route, req.SerializeAsString(), headers(p, false));
    EXPECT_EQ(r.Status, 200) << route;
    Ret ret;
    EXPECT_TRUE(ret.ParseFromString(r.Body)) << route;
    return ret;
}

slot::SpinRet spin(Client& c, const Player& p, double bet = 1) {
    slot::SpinReq req;
    req.set_bet(bet);
    return game<slot::SpinRet>(c, p, "spin", req);
}

double balanceOf(Client& c, const Player& p) {
    return game<slot::GetInfoRet>(c, p, "getInfo", slot::GetInfoReq()).balance();
}

// The window of a one-screen spin list: "cards" as columns of symbol ids.
std::vector<std::vector<int>> cardsOf(const std::string& spinList) {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(spinList, m, std::regex(R"re("cards":\[((\[[0-9,]*\],?)*)\])re")))
        << spinList;
    std::vector<std::vector<int>> cards;
    const std::string inner = m[1];
    const std::regex column(R"(\[([0-9,]*)\])");
    for (auto it = std::sregex_iterator(inner.begin(), inner.end(), column);
         it != std::sregex_iterator(); ++it) {
        std::vector<int> col;
        const std::string nums = (*it)[1];
        const std::regex num("[0-9]+");
        for (auto n = std::sregex_iterator(nums.begin(), nums.end(), num);
             n != std::sregex_iterator(); ++n) {
            col.push_back(std::stoi(n->str()));
        }
        cards.push_back(col);
    }
    return cards;
}

// What kz4-math reports as the base game's exact trigger probability for a reel-set file.
double mathTriggerProb(const std::filesystem::path& reels) {
    const std::string cmd =
        (std::filesystem::path(KZ4_BINARY).parent_path() / "kz4-math").string() + " --json " +
        reels.string();
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
    EXPECT_NE(pipe, nullptr);
    std::string out;
    std::array<char, 4096> buf;
    size_t n = 0;
    while (pipe && (n = fread(buf.data(), 1, buf.size(), pipe.get())) > 0) {
        out.append(buf.data(), n);
    }
    std::smatch m;
    // The first triggerProb is the base game's.
    EXPECT_TRUE(std::regex_search(out, m, std::regex(R"re("triggerProb":([0-9.eE+-]+))re"))) << out;
    return m.empty() ? -1 : std::stod(m[1]);
}

class DevE2E : public testing::Test {
protected:
    static void SetUpTestSuite() {
        tree = new Tree();
        port = kz4::e2e::FreePort();
        tree->WriteConfig(devConfig(port));
        tree->WriteReels();
        server = new Process(*tree, {});
        ASSERT_TRUE(server->WaitListening(port)) << tree->ReadFile("stderr.log");
    }

    static void TearDownTestSuite() {
        delete server;
        delete tree;
    }

    static std::filesystem::path reels() {
        return tree->Root / "config" / "kz4" / "rtp_90.json";
    }

    static Tree* tree;
    static Process* server;
    static int port;
};

Tree* DevE2E::tree = nullptr;
Process* DevE2E::server = nullptr;
int DevE2E::port = 0;

// What the server was built from, read with GET as a browser or curl would.
TEST_F(DevE2E, VersionNamesTheBuild) {
    Client c(port);
    auto r = c.Send("GET", "/kz4/dev/version", "");
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Headers["content-type"], "application/json");
    const buildinfo::Info& b = buildinfo::Build();
    EXPECT_EQ(r.Body, "{\"version\":\"" + std::string(b.Version) + "\",\"commit\":\"" +
                          std::string(b.Commit) + "\",\"schemaSha256\":\"" +
                          std::string(b.SchemaSha256) + "\"}");
    EXPECT_EQ(b.SchemaSha256.size(), 64u);
}

// A client whose spin was booked but whose reply was lost re-sends it with its retry key: the
// spin is booked once, the history has one row, and the reply is the booked round's.
TEST_F(DevE2E, ARetriedSpinWithItsKeyIsBookedOnce) {
    Client c(port);
    const Player p = login(c);
    const double before = balanceOf(c, p);
    ASSERT_EQ(devJson<dev::FaultRet>(c, p, "fault", R"({"dropAfterBooking":true,"count":1})").err(),
              "");
    slot::SpinReq req;
    req.set_bet(3);
    Headers keyed = headers(p, false);
    keyed.emplace_back("Idempotency-Key", "spin-0001");
    {
        Client dropped(port);
        EXPECT_ANY_THROW(dropped.Post("/kz4/slot/spin", req.SerializeAsString(), keyed));
    }
    Client retry(port);
    auto r = retry.Post("/kz4/slot/spin", req.SerializeAsString(), keyed);
    ASSERT_EQ(r.Status, 200);
    slot::SpinRet ret;
    ASSERT_TRUE(ret.ParseFromString(r.Body));
    EXPECT_EQ(ret.err(), "");
    // Sent once more, the same bytes again.
    EXPECT_EQ(retry.Post("/kz4/slot/spin", req.SerializeAsString(), keyed).Body, r.Body);

    const auto hist = devJson<dev::HistoryRet>(c, p, "history", "{}");
    ASSERT_EQ(hist.rounds_size(), 1);
    EXPECT_EQ(hist.rounds(0).order_id(), ret.orderid());
    EXPECT_EQ(hist.rounds(0).spin_list(), ret.spinlist());
    EXPECT_DOUBLE_EQ(balanceOf(c, p), before - 3 + hist.rounds(0).win());
    EXPECT_DOUBLE_EQ(ret.balance(), hist.rounds(0).balance_after());

    // The key with another bet is a misuse: refused, nothing booked.
    req.set_bet(4);
    EXPECT_EQ(retry.Post("/kz4/slot/spin", req.SerializeAsString(), keyed).Status, 409);
    EXPECT_EQ(devJson<dev::HistoryRet>(c, p, "history", "{}").rounds_size(), 1);
}

// With the controls on, a game request in JSON is read and answered in the JSON form of its
// messages, refusals included; the booking is the same as in protobuf.
TEST_F(DevE2E, GameRoutesSpeakJson) {
    Client c(port);
    const Headers json = {{"Content-Type", "application/json"}};
    auto loggedIn = c.Post("/auth/auth", R"({"gametype":"KZ4"})", json);
    ASSERT_EQ(loggedIn.Status, 200);
    EXPECT_EQ(loggedIn.Headers["content-type"], "application/json");
    auth2::AuthRet auth;
    ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(loggedIn.Body, &auth).ok())
        << loggedIn.Body;
    const Player p{auth.user().uid(), auth.token()};
    ASSERT_FALSE(p.Uid.empty());

    const double before = balanceOf(c, p);
    auto spun = c.Post("/kz4/slot/spin", R"({"bet": 2})", headers(p, true));
    ASSERT_EQ(spun.Status, 200);
    EXPECT_EQ(spun.Headers["content-type"], "application/json");
    slot::SpinRet ret;
    ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(spun.Body, &ret).ok()) << spun.Body;
    EXPECT_EQ(ret.err(), "");
    EXPECT_EQ(ret.bet(), 2);
    const auto hist = devJson<dev::HistoryRet>(c, p, "history", "{}");
    ASSERT_EQ(hist.rounds_size(), 1);
    EXPECT_EQ(hist.rounds(0).order_id(), ret.orderid());
    EXPECT_DOUBLE_EQ(balanceOf(c, p), before - 2 + hist.rounds(0).win());

    // A body that is not the message's JSON is refused as an undecodable body is, in JSON.
    for (const char* bad : {"{\"bet\": \"lots\"}", "{\"nope\": 1}", "[1,"}) {
        auto refused = c.Post("/kz4/slot/spin", bad, headers(p, true));
        EXPECT_EQ(refused.Headers["content-type"], "application/json") << bad;
        slot::SpinRet r;
        ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(refused.Body, &r).ok())
            << refused.Body;
        EXPECT_EQ(r.err(), "unmarshal body error") << bad;
    }
    EXPECT_EQ(devJson<dev::HistoryRet>(c, p, "history", "{}").rounds_size(), 1);
}

TEST_F(DevE2E, StartWarnsThatControlsAreOn) {
    // Written after the banner, which the server logs before it accepts connections.
    EXPECT_NE(tree->ReadFile("stdout.log").find("development controls are on"), std::string::npos);
}

// Forced stops give that window, in JSON and in protobuf, and the history marks the spins forced.
TEST_F(DevE2E, ForcedStopsShowThatWindow) {
    const auto file = kz4::config::ReadReelFile(reels());
    ASSERT_TRUE(file.Ok()) << file.Error();
    const kz4::config::Config& cfg = *file;
    // The last drawable stop of each column: its window wraps round to the strip's start.
    std::vector<int> stops;
    for (size_t c = 0; c < 5; ++c) {
        int s = static_cast<int>(cfg.ReelWeight[c].size()) - 1;
        while (cfg.ReelWeight[c][static_cast<size_t>(s)] < 1) {
            --s;
        }
        stops.push_back(s);
    }
    auto expected = [&](const std::vector<int>& at) {
        std::vector<std::vector<int>> window;
        for (size_t c = 0; c < 5; ++c) {
            const auto& strip = cfg.Reel[c];
            std::vector<int> col;
            for (size_t row = 0; row < 3; ++row) {
                col.push_back(
                    static_cast<int>(strip[(static_cast<size_t>(at[c]) + row) % strip.size()]));
            }
            window.push_back(col);
        }
        return window;
    };

    Client c(port);
    const Player p = login(c);
    std::string body = "{\"stops\":[";
    for (size_t i = 0; i < stops.size(); ++i) {
        body += (i ? "," : "") + std::to_string(stops[i]);
    }
    body += "]}";
    auto forced = devJson<dev::ForceRet>(c, p, "force", body);
    ASSERT_EQ(forced.err(), "");
    EXPECT_EQ(forced.queued(), 1);
    // A second outcome, queued behind the first in the binary form.
    dev::ForceReq second;
    for (int s : {1, 2, 3, 4, 5}) {
        second.add_stops(s);
    }
    auto queued = devProto<dev::ForceRet>(c, p, "force", second);
    ASSERT_EQ(queued.err(), "");
    EXPECT_EQ(queued.queued(), 2);

    EXPECT_EQ(cardsOf(spin(c, p).spinlist()), expected(stops));
    EXPECT_EQ(cardsOf(spin(c, p).spinlist()), expected({1, 2, 3, 4, 5}));
    spin(c, p);  // the queue is empty again: an ordinary spin

    auto hist = devProto<dev::HistoryRet>(c, p, "history", dev::HistoryReq());
    ASSERT_EQ(hist.rounds_size(), 3);
    EXPECT_FALSE(hist.rounds(0).forced());
    EXPECT_TRUE(hist.rounds(1).forced());
    EXPECT_TRUE(hist.rounds(2).forced());
}

// A forced trigger shows the scatters and leaves a choice pending; its stated probability is
// kz4-math's exact trigger figure. In the free game that follows, a forced wild win draws the
// multiplier asked for.
TEST_F(DevE2E, ForcedTriggerStartsAFreeGame) {
    Client c(port);
    const Player p = login(c);
    std::string text;
    auto forced = devJson<dev::ForceRet>(c, p, "force", R"({"scenario":"trigger"})", &text);
    ASSERT_EQ(forced.err(), "") << text;
    EXPECT_TRUE(forced.exact());
    EXPECT_DOUBLE_EQ(forced.probability(), mathTriggerProb(reels()));
    EXPECT_NE(text.find("\"probability\":"), std::string::npos) << text;

    const auto s = spin(c, p);
    ASSERT_EQ(s.err(), "");
    EXPECT_NE(s.spinlist().find("\"isScatter\":true"), std::string::npos) << s.spinlist();
    int scatterColumns = 0;
    for (const auto& col : cardsOf(s.spinlist())) {
        scatterColumns += std::count(col.begin(), col.end(), 13) > 0 ? 1 : 0;
    }
    EXPECT_GE(scatterColumns, 3) << s.spinlist();

    slot::PlayerSelectReq choose;
    choose.set_select(5);
    ASSERT_EQ(game<slot::PlayerSelectRet>(c, p, "playerSelect", choose).err(), "");

    auto wild = devJson<dev::ForceRet>(c, p, "force", R"({"scenario":"wild","wildMul":15})", &text);
    ASSERT_EQ(wild.err(), "") << text;
    EXPECT_EQ(wild.reel_set(), 5);
    const auto free = spin(c, p);
    ASSERT_EQ(free.err(), "");
    EXPECT_NE(free.spinlist().find("\"finalMul\":15"), std::string::npos) << free.spinlist();
}

TEST_F(DevE2E, RefusalsAreErrTexts) {
    Client c(port);
    const Player p = login(c);

    const struct {
        const char* body;
        const char* errHas;
    } cases[] = {
        {R"({"stops":[100000,0,0,0,0]})", "stops[0]"},
        {R"({"stops":[0,0,-1,0,0]})", "stops[2]"},
        {R"({"stops":[0,0,0,0]})", "five"},
        {R"({"scenario":"jackpot"})", "unknown scenario"},
        {R"({"scenario":"fu"})", "cannot happen"},  // no fu prize in the base game
        {R"({"scenario":"wild","wildMul":15})", "free spins"},
        {R"({"scenario":"bigwin"})", "minWinBets"},
        {R"({})", "stops or a scenario"},
    };

    for (const auto& tc : cases) {
        auto ret = devJson<dev::ForceRet>(c, p, "force", tc.body);
        EXPECT_NE(ret.err().find(tc.errHas), std::string::npos) << tc.body << " -> " << ret.err();
    }
    // A misspelt field and a bad token.
    auto r = c.Post("/kz4/dev/force", R"({"stop":[0,0,0,0,0]})", headers(p, true));
    EXPECT_NE(r.Body.find("unmarshal body error"), std::string::npos) << r.Body;
    auto bad = devJson<dev::ForceRet>(c, {p.Uid, "wrong"}, "force", R"({"scenario":"trigger"})");
    EXPECT_EQ(bad.err(), "server.dlgq");
    // Nothing was queued by any of them.
    spin(c, p);
    auto hist = devJson<dev::HistoryRet>(c, p, "history", "{}");
    ASSERT_EQ(hist.rounds_size(), 1);
    EXPECT_FALSE(hist.rounds(0).forced());
}

TEST_F(DevE2E, BalanceFixtureAndReset) {
    Client c(port);
    const Player p = login(c);
    auto set = devJson<dev::BalanceRet>(c, p, "balance", R"({"balance":25})");
    ASSERT_EQ(set.err(), "");
    EXPECT_EQ(set.balance(), 25);
    EXPECT_EQ(spin(c, p, 30).err(), "server.bz");
    EXPECT_EQ(spin(c, p, 20).err(), "");
    EXPECT_NE(devJson<dev::BalanceRet>(c, p, "balance", R"({"balance":-1})").err(), "");

    auto reset = devJson<dev::ResetRet>(c, p, "reset", "{}");
    ASSERT_EQ(reset.err(), "");
    EXPECT_EQ(reset.balance(), 100000);
    // Same uid and token, no new login: the record is fresh.
    EXPECT_EQ(balanceOf(c, p), 100000);
    EXPECT_EQ(spin(c, p, 1).err(), "");
    EXPECT_EQ(devJson<dev::HistoryRet>(c, p, "history", "{}").rounds_size(), 1);
}

TEST_F(DevE2E, HistoryKeepsTheLastFiftyNewestFirst) {
    Client c(port);
    const Player p = login(c);
    std::vector<slot::SpinRet> spins;
    for (int i = 0; i < 55; ++i) {
        spins.push_back(spin(c, p, 1 + i % 3));
        ASSERT_EQ(spins.back().err(), "");
    }
    std::string text;
    auto hist = devJson<dev::HistoryRet>(c, p, "history", "{}", &text);
    ASSERT_EQ(hist.rounds_size(), 50);
    for (int i = 0; i < 50; ++i) {
        const auto& round = hist.rounds(i);
        const auto& s = spins[static_cast<size_t>(54 - i)];
        EXPECT_EQ(round.order_id(), s.orderid());
        EXPECT_EQ(round.spin_list(), s.spinlist());
        EXPECT_EQ(round.balance_after(), s.balance());
        EXPECT_EQ(round.bet(), s.bet());
        EXPECT_EQ(round.free_spins_left(), s.free());
    }
    for (const char* name : {"\"orderId\"", "\"time\"", "\"spinList\"", "\"forced\":false",
                             "\"balanceAfter\"", "\"freeSpinsLeft\""}) {
        EXPECT_NE(text.find(name), std::string::npos) << name;
    }
}

TEST_F(DevE2E, FaultsApplyToTheNextRequests) {
    Client c(port);
    const Player p = login(c);
    const double start = balanceOf(c, p);

    // An error answers the spin's key and books nothing; other routes answer empty.
    auto armed = devJson<dev::FaultRet>(c, p, "fault", R"({"error":"server.busy","count":2})");
    ASSERT_EQ(armed.err(), "");
    // Requests without the player's token are refused as usual and leave the faults armed:
    // nobody who only knows the (sequential) uid can use them up.
    for (int i = 0; i < 3; ++i) {
        slot::SpinReq req;
        req.set_bet(1);
        slot::SpinRet ret;
        ASSERT_TRUE(ret.ParseFromString(c.Post("/kz4/slot/spin", req.SerializeAsString(),
                                               kz4::e2e::PlayerHeaders(p.Uid, "not-the-token"))
                                            .Body));
        EXPECT_EQ(ret.err(), "server.dlgq");
    }
    EXPECT_EQ(spin(c, p).err(), "server.busy");
    auto heart = c.Post("/kz4/slot/heart", slot::HeartReq().SerializeAsString(), headers(p, false));
    EXPECT_EQ(heart.Status, 200);
    EXPECT_EQ(heart.Body, "");
    EXPECT_EQ(balanceOf(c, p), start);
    EXPECT_EQ(spin(c, p).err(), "");

    // A delay holds the reply back at least that long, once.
    ASSERT_EQ(devJson<dev::FaultRet>(c, p, "fault", R"({"delayMs":400,"count":1})").err(), "");
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(spin(c, p).err(), "");
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(400));

    // A drop books the spin and closes the connection with no reply.
    const double before = balanceOf(c, p);
    ASSERT_EQ(devJson<dev::FaultRet>(c, p, "fault", R"({"dropAfterBooking":true,"count":1})").err(),
              "");
    {
        Client dropped(port);
        slot::SpinReq req;
        req.set_bet(7);
        EXPECT_ANY_THROW(
            dropped.Post("/kz4/slot/spin", req.SerializeAsString(), headers(p, false)));
    }
    auto hist = devJson<dev::HistoryRet>(c, p, "history", "{}");
    ASSERT_GE(hist.rounds_size(), 1);
    EXPECT_EQ(hist.rounds(0).cost(), 7);
    // The request line of the cut reply says no status was sent.
    const std::string out = tree->ReadFile("stdout.log");
    EXPECT_NE(out.find("| 000 | "), std::string::npos) << "no request line without a status";
    EXPECT_EQ(balanceOf(c, p), hist.rounds(0).balance_after());
    EXPECT_DOUBLE_EQ(balanceOf(c, p), before - 7 + hist.rounds(0).win());

    // Limits.
    for (const char* body : {R"({"delayMs":30001,"count":1})", R"({"error":"oops","count":1})",
                             R"({"delayMs":1,"count":1001})"}) {
        EXPECT_NE(devJson<dev::FaultRet>(c, p, "fault", body).err(), "") << body;
    }
}

#if KZ4_CONSOLE
// HEAD on the console's page gets GET's status and header, the length included, and no body.
TEST_F(DevE2E, ConsoleAnswersHead) {
    Client c(port);
    const auto get = c.Send("GET", "/kz4/dev/console/", "");
    ASSERT_EQ(get.Status, 200);
    const auto head = c.Send("HEAD", "/kz4/dev/console/", "");
    EXPECT_EQ(head.Status, 200);
    EXPECT_EQ(head.Headers.at("content-type"), get.Headers.at("content-type"));
    EXPECT_EQ(head.Headers.at("content-length"), std::to_string(get.Body.size()));
    EXPECT_EQ(head.Body, "");
    // The connection goes on: the next request gets its own reply.
    EXPECT_EQ(c.Send("GET", "/kz4/dev/console/", "").Body, get.Body);
}
#endif

// A request made between two spins of a seeded session; returns the reply's text to compare.
using SessionStep = std::function<std::string(Client&, const Player&)>;

SessionStep devStep(const std::string& route, const std::string& body) {
    return [route, body](Client& c, const Player& p) {
        const std::string reply = c.Post("/kz4/dev/" + route, body, headers(p, true)).Body;
        EXPECT_NE(reply.find("\"err\":\"\""), std::string::npos) << route << ": " << reply;
        return reply;
    };
}

SessionStep choose(int choice) {
    return [choice](Client& c, const Player& p) {
        slot::PlayerSelectReq req;
        req.set_select(choice);
        const auto ret = game<slot::PlayerSelectRet>(c, p, "playerSelect", req);
        EXPECT_EQ(ret.err(), "");
        return ret.ShortDebugString();
    };
}

struct SeededCase {
    std::string Name;
    std::map<int, std::vector<SessionStep>> Before;  // by the index of the spin they precede
    int StartsOverAt = -1;  // a reset before this spin: the session plays again from its start
};

// What a seeded session showed the client: each spin reply (its order id, which carries the
// time, left out), each step's reply, and the spin record at the end.
struct Session {
    std::vector<std::string> Spins;
    std::vector<std::string> Steps;
    std::string Record;
};

constexpr int sessionSpins = 40;

// The first player's session on a fresh server with this seed.
Session seededSession(int64_t seed, const SeededCase& tc) {
    Tree tree;
    const int port = kz4::e2e::FreePort();
    tree.WriteConfig(devConfig(port, "    Seed: " + std::to_string(seed) + "\n"));
    tree.WriteReels();
    Process server(tree, {});
    EXPECT_TRUE(server.WaitListening(port)) << tree.ReadFile("stderr.log");
    Client c(port);
    const Player p = login(c);
    Session out;
    for (int i = 0; i < sessionSpins; ++i) {
        if (auto steps = tc.Before.find(i); steps != tc.Before.end()) {
            for (const SessionStep& step : steps->second) {
                out.Steps.push_back(step(c, p));
            }
        }
        auto s = spin(c, p);
        EXPECT_EQ(s.err(), "") << tc.Name << " spin " << i;
        s.clear_orderid();
        out.Spins.push_back(s.ShortDebugString());
    }
    out.Record = game<slot::GetInfoRet>(c, p, "getInfo", slot::GetInfoReq()).customdata();
    return out;
}

// With one seed, two fresh servers answer the same session byte for byte, forced outcomes and a
// reset included; another seed plays another session.
TEST(DevSeed, SameSeedReplaysTheSession) {
    const std::vector<SeededCase> cases = {
        {"plain", {}},
        {"stops forced mid-session", {{10, {devStep("force", R"({"stops":[1,2,3,4,5]})")}}}},
        // The scenario's search draws from the seeded streams too; the choice plays the free
        // games it opens.
        {"scenario forced mid-session",
         {{10, {devStep("force", R"({"scenario":"trigger"})")}}, {11, {choose(3)}}}},
        {"reset mid-session", {{20, {devStep("reset", "{}")}}}, 20},
    };
    for (const SeededCase& tc : cases) {
        const Session first = seededSession(42, tc);
        if (&tc == &cases.front()) {
            EXPECT_NE(first.Spins, seededSession(43, tc).Spins) << "another seed, another session";
        }
        const Session second = seededSession(42, tc);
        EXPECT_EQ(first.Spins, second.Spins) << tc.Name;
        EXPECT_EQ(first.Steps, second.Steps) << tc.Name;
        EXPECT_EQ(first.Record, second.Record) << tc.Name;
        if (tc.StartsOverAt > 0) {
            const auto restart = first.Spins.begin() + tc.StartsOverAt;
            EXPECT_EQ(
                std::vector<std::string>(restart, first.Spins.end()),
                std::vector<std::string>(first.Spins.begin(),
                                         first.Spins.begin() + (sessionSpins - tc.StartsOverAt)))
                << tc.Name << ": a reset starts the seeded streams again";
        }
    }
}

// Two players of one server on two loaded sets: each plays its own. The start names both sets
// with their digests.
TEST(DevReelSets, TwoPlayersPlayTheirOwnSets) {
    Tree tree;
    const int port = kz4::e2e::FreePort();
    tree.WriteConfig(devConfig(port) + "  Game:\n    ReelSets: [rtp_90.json, still.json]\n");
    tree.WriteReels();
    // Column 0 always shows 1, 2, 3 and columns 1 and 2 always a scatter: never a trigger.
    const std::filesystem::path still = tree.Root / "config/kz4/still.json";
    std::ofstream(still) << kz4::e2e::TriggeringReels("[1,2,3,4,5,6]", "[1,0,0,0,0,0]");
    Process server(tree, {});
    ASSERT_TRUE(server.WaitListening(port)) << tree.ReadFile("stderr.log");
    const std::string out = tree.ReadFile("stdout.log");
    for (const auto& [name, path] : {std::pair{"rtp_90.json", tree.Root / "config/kz4/rtp_90.json"},
                                     std::pair{"still.json", still}}) {
        const utils::Result<std::string> sha = utils::FileSha256(path);
        ASSERT_TRUE(sha.Ok()) << sha.Error();
        EXPECT_NE(out.find(std::string("reel set ") + name + " sha256 " + *sha), std::string::npos)
            << out;
    }

    Client c(port);
    const Player onServerSet = login(c);
    const Player onStill = login(c);
    const auto moved = devJson<dev::ReelSetRet>(c, onStill, "reelset", R"({"name":"still.json"})");
    ASSERT_EQ(moved.err(), "");
    EXPECT_EQ(moved.name(), "still.json");
    EXPECT_EQ(devJson<dev::ReelSetRet>(c, onServerSet, "reelset", "{}").name(), "rtp_90.json");

    auto stillWindow = [](const std::vector<std::vector<int>>& cards) {
        auto scatter = [](const std::vector<int>& col) {
            return std::find(col.begin(), col.end(), 13) != col.end();
        };
        return cards.size() == 5 && cards[0] == std::vector<int>{1, 2, 3} && scatter(cards[1]) &&
               scatter(cards[2]);
    };
    constexpr int spins = 20;
    int serverSetLikeStill = 0;
    for (int i = 0; i < spins; ++i) {
        const slot::SpinRet s = spin(c, onStill);
        ASSERT_EQ(s.err(), "");
        EXPECT_TRUE(stillWindow(cardsOf(s.spinlist()))) << s.spinlist();
        const slot::SpinRet other = spin(c, onServerSet);
        ASSERT_EQ(other.err(), "");
        serverSetLikeStill += stillWindow(cardsOf(other.spinlist())) ? 1 : 0;
    }
    EXPECT_LT(serverSetLikeStill, spins);
}

// Two servers with the controls on and one player store: whatever a tester does on one server
// the player meets on the other, as behind one address.
TEST(DevStore, ControlsFollowThePlayerAcrossServers) {
    game::store::testing::RedisServer redis;
    std::vector<std::unique_ptr<Tree>> trees;
    std::vector<std::unique_ptr<Process>> servers;
    std::vector<int> ports;
    for (int i = 0; i < 2; ++i) {
        const int port = ports.emplace_back(kz4::e2e::FreePort());
        Tree& tree = *trees.emplace_back(std::make_unique<Tree>());
        tree.WriteConfig(
            devConfig(port, "    Seed: 42\n  Store:\n    Redis: " + redis.Address() + "\n"));
        tree.WriteReels();
        servers.push_back(std::make_unique<Process>(tree, std::vector<std::string>{}));
        ASSERT_TRUE(servers.back()->WaitListening(port)) << tree.ReadFile("stderr.log");
    }
    Client a(ports[0]);
    Client b(ports[1]);
    const Player p = login(a);

    // Forced on one server, played on the other, kept in the history both show.
    auto forced = devJson<dev::ForceRet>(a, p, "force", R"({"stops":[1,2,3,4,5]})");
    ASSERT_EQ(forced.err(), "");
    const auto played = spin(b, p);
    ASSERT_EQ(played.err(), "");
    for (Client* c : {&a, &b}) {
        auto h = devJson<dev::HistoryRet>(*c, p, "history", "{}");
        ASSERT_EQ(h.rounds_size(), 1);
        EXPECT_TRUE(h.rounds(0).forced());
        EXPECT_EQ(h.rounds(0).order_id(), played.orderid());
        EXPECT_EQ(std::vector<int64_t>(h.rounds(0).stops().begin(), h.rounds(0).stops().end()),
                  (std::vector<int64_t>{1, 2, 3, 4, 5}));
    }
    // The outcome left the queue with the spin that played it: the next spin is drawn.
    EXPECT_FALSE(devJson<dev::HistoryRet>(a, p, "history", "{}").rounds(0).order_id().empty());
    ASSERT_EQ(spin(a, p).err(), "");
    EXPECT_FALSE(devJson<dev::HistoryRet>(b, p, "history", "{}").rounds(0).forced());

    // A fault armed on one server is served once, wherever the request lands.
    ASSERT_EQ(devJson<dev::FaultRet>(b, p, "fault", R"({"error":"server.busy","count":1})").err(),
              "");
    EXPECT_EQ(spin(a, p).err(), "server.busy");
    EXPECT_EQ(spin(b, p).err(), "");

    // A balance fixture and a reset reach both servers.
    ASSERT_EQ(devJson<dev::BalanceRet>(a, p, "balance", R"({"balance":5000})").err(), "");
    EXPECT_DOUBLE_EQ(balanceOf(b, p), 5000);
    ASSERT_EQ(devJson<dev::ResetRet>(b, p, "reset", "{}").err(), "");
    EXPECT_DOUBLE_EQ(balanceOf(a, p), 100000);
    EXPECT_EQ(devJson<dev::HistoryRet>(a, p, "history", "{}").rounds_size(), 0);

    // The seeded streams go on from where the other server left them: the same spins as one
    // server would play after the reset (which starts them again), alternating or not.
    std::vector<std::string> alternating;
    for (int i = 0; i < 6; ++i) {
        alternating.push_back(spin(i % 2 == 0 ? a : b, p).spinlist());
    }
    ASSERT_EQ(devJson<dev::ResetRet>(a, p, "reset", "{}").err(), "");
    std::vector<std::string> oneServer;
    for (int i = 0; i < 6; ++i) {
        oneServer.push_back(spin(a, p).spinlist());
    }
    EXPECT_EQ(alternating, oneServer);
}

TEST(DevOff, ControlRoutesAreUnknown) {
    Tree tree;
    const int port = kz4::e2e::FreePort();
    tree.WriteConfig(kz4::e2e::ConfigYaml(port, "info"));
    tree.WriteReels();
    Process server(tree, {});
    ASSERT_TRUE(server.WaitListening(port)) << tree.ReadFile("stderr.log");
    Client c(port);
    const Player p = login(c);
    // The control routes, and the console's page and files.
    const std::vector<std::pair<std::string, std::string>> paths = {
        {"POST", "/kz4/dev/force"},
        {"POST", "/kz4/dev/balance"},
        {"POST", "/kz4/dev/reset"},
        {"POST", "/kz4/dev/history"},
        {"POST", "/kz4/dev/fault"},
        {"POST", "/kz4/dev/reelset"},
        {"GET", "/kz4/dev/version"},
        {"POST", "/kz4/dev/force/"},
        {"GET", "/kz4/dev/console/"},
        {"GET", "/kz4/dev/console"},
        {"GET", "/kz4/dev/console/app.js"},
        {"GET", "/kz4/dev/console/style.css"},
        {"GET", "/kz4/dev/console/game.json"},
    };
    for (const auto& [method, path] : paths) {
        auto r = c.Send(method, path, method == "POST" ? R"({"balance":1})" : "", headers(p, true));
        EXPECT_EQ(r.Status, 404) << method << " " << path;
        EXPECT_EQ(r.Body, "404 page not found") << method << " " << path;
    }
    EXPECT_EQ(tree.ReadFile("stdout.log").find("development controls"), std::string::npos);
    // Without the controls a JSON body is no protobuf: the spin answers it as undecodable, in
    // protobuf.
    auto spun = c.Post("/kz4/slot/spin", R"({"bet":1})", headers(p, true));
    EXPECT_EQ(spun.Headers["content-type"], "application/x-protobuf");
    slot::SpinRet ret;
    ASSERT_TRUE(ret.ParseFromString(spun.Body));
    EXPECT_EQ(ret.err(), "unmarshal body error");
}

TEST(DevRemote, NonLoopbackListenIsRefused) {
    Tree tree;
    tree.WriteConfig("KZ4:\n  Server:\n    Listen: 0.0.0.0:" +
                     std::to_string(kz4::e2e::FreePort()) + "\n  Dev:\n    Enable: true\n");
    tree.WriteReels();
    Process server(tree, {});
    const int status = server.WaitExit();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(tree.ReadFile("stderr.log").find("KZ4.Dev.AllowRemote"), std::string::npos)
        << tree.ReadFile("stderr.log");
}

}  // namespace
