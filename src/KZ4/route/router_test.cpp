/*
 * Exercises request routing in-process: every request starts from post(), goes straight to
 * Dispatch or AccessLine, and the returned reply or log line is checked, with no socket opened.
 * Most tests build their router with setup(), which puts it on one player registry, one random
 * source and one reel set kept for the life of the program. Players created by one test therefore
 * remain for the next, so a test should not assume an empty registry. Development controls and
 * metrics are left out unless a test passes its own, and these must outlive the router it builds
 * from them.
 */
#include "src/KZ4/route/router.h"

#include <algorithm>
#include <stdexcept>

#include <gtest/gtest.h>

#include "pb/auth2/auth2.pb.h"
#include "pb/slot/slot.pb.h"

#include "lib/game/logic/slot_registry.h"
#include "src/KZ4/config/axis.h"
#include "src/KZ4/dev/dev.h"
#include "src/KZ4/method/handle/spin_engine.h"
#include "src/KZ4/metrics/metrics.h"
#include "src/KZ4/metrics/metrics_testing.h"

namespace {

// A reel set with nothing to draw: no test here plays a spin through to the engine.
const kz4::config::ReelSets& sets() {
    static const kz4::config::ReelSets loaded{
        {kz4::config::MakeReelSet(kz4::config::AxisConfig{})}};
    return loaded;
}

// The test program's players, as one server's.
game::logic::Registry& players() {
    // Static, so all tests share it and a player who logs in during one test is still there in
    // later ones. Controls must be built on this same registry to see the players the routes
    // created.
    static game::logic::Registry registry;
    return registry;
}

// The routes on the test program's players and random sources.
kz4::route::Router setup(kz4::dev::Controls* controls = nullptr,
                         kz4::metrics::Metrics* counts = nullptr) {
    // Static so that it outlives each router returned from here; a local would be gone before the
    // first Dispatch.
    static kz4::method::handle::GameRandom random;
    return kz4::route::SetupRouter(kz4::route::Services{
        .Players = players(),
        .Random = random,
        .Reels = sets(),
        .Controls = controls,
        .Metrics = counts,
    });
}

// Fills a request by hand. Callers wanting another method, headers or a read error change the
// returned copy.
utils::Request post(const std::string& target, std::string body = {}) {
    utils::Request r;
    r.Method = "POST";
    r.Target = target;
    // The target keeps its query while the path loses it: "/kz4/slot/spin/?a=1" gives the path
    // "/kz4/slot/spin/". With no '?', find returns npos and substr takes the whole target.
    r.Path = target.substr(0, target.find('?'));
    r.Body = std::move(body);
    r.RemoteAddr = "127.0.0.1";
    return r;
}

// Compares whole vectors, so an added, missing or moved route fails here. With no controls passed,
// the game routes and the login are the full list.
TEST(Router, RoutesInTheirOrder) {
    const auto router = setup();
    std::vector<std::string> paths;
    for (const auto& r : router.Routes) {
        paths.push_back(r.Path);
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"/auth/auth", "/kz4/slot/spin", "/kz4/slot/getInfo",
                                               "/kz4/slot/getFreeInfo", "/kz4/slot/playerSelect",
                                               "/kz4/slot/buyFree", "/kz4/slot/heart"}));
}

TEST(Router, NotFoundForOtherPathsAndMethods) {
    const auto router = setup();
    auto get = post("/kz4/slot/spin");
    get.Method = "GET";
    auto put = post("/kz4/slot/heart");
    put.Method = "PUT";
    // A known path with the wrong method gets the same 404 as an unknown path, not a 405.
    // "getinfo" differs from the served "getInfo" only in case, which shows that paths match
    // case-sensitively.
    for (const auto& r : {get, put, post("/kz4/slot/getinfo"), post("/nothing"), post("/")}) {
        auto w = kz4::route::Dispatch(router, r);
        EXPECT_EQ(w.Status, 404) << r.Method << " " << r.Path;
        EXPECT_EQ(w.ContentType, "text/plain");
        EXPECT_EQ(w.Body, "404 page not found");
    }
}

// A page of an allowed origin: its preflight on a route is answered, and the replies name the
// origin. Without a policy, or from another origin, OPTIONS stays unknown and replies unchanged.
TEST(Router, CrossOriginPreflightAndReplies) {
    // Takes the request by value, so the shared options request stays without an Origin and can
    // serve as the no-origin case.
    auto withOrigin = [](utils::Request r, const std::string& origin) {
        r.Headers.Fields.emplace_back("Origin", origin);
        return r;
    };
    // Returns the first field whose name matches exactly, case included. The "(none)" marker tells
    // an absent field from one sent with an empty value.
    auto field = [](const utils::Response& w, std::string_view name) {
        for (const auto& [n, v] : w.Fields) {
            if (n == name) {
                return v;
            }
        }
        return std::string("(none)");
    };
    auto options = post("/kz4/slot/spin");
    options.Method = "OPTIONS";
    const std::string page = "http://127.0.0.1:5173";

    // Not const, unlike the routers of the other tests: the first half runs without a policy, then
    // an allowed origin is set on the same router.
    kz4::route::Router router = setup();
    for (const auto& r : {options, withOrigin(options, page)}) {
        EXPECT_EQ(kz4::route::Dispatch(router, r).Status, 404);
    }
    EXPECT_TRUE(
        kz4::route::Dispatch(router, withOrigin(post("/kz4/slot/heart"), page)).Fields.empty());

    // Takes effect on the next Dispatch without rebuilding the routes, so the 404 seen above for
    // this same request turns into 204.
    router.Cors.Origins = {page};
    const auto pre = kz4::route::Dispatch(router, withOrigin(options, page));
    EXPECT_EQ(pre.Status, 204);
    EXPECT_EQ(pre.Body, "");
    EXPECT_EQ(field(pre, "Access-Control-Allow-Origin"), page);
    EXPECT_EQ(field(pre, "Access-Control-Allow-Methods"), "POST");
    EXPECT_EQ(field(pre, "Access-Control-Allow-Headers"),
              "uid, gt, token, content-type, idempotency-key");
    EXPECT_EQ(field(pre, "Access-Control-Max-Age"), "600");
    EXPECT_EQ(field(pre, "Vary"), "Origin");

    const auto heart = kz4::route::Dispatch(router, withOrigin(post("/kz4/slot/heart"), page));
    EXPECT_EQ(heart.Status, 200);
    EXPECT_EQ(field(heart, "Access-Control-Allow-Origin"), page);
    // The list of methods belongs to the preflight reply; an ordinary reply names the origin
    // without it.
    EXPECT_EQ(field(heart, "Access-Control-Allow-Methods"), "(none)");

    // Another origin, no origin, or a path no route serves: as without a policy.
    EXPECT_EQ(kz4::route::Dispatch(router, withOrigin(options, "http://127.0.0.1:9")).Status, 404);
    EXPECT_EQ(kz4::route::Dispatch(router, options).Status, 404);
    // The origin is allowed here, so the 404 can only come from the path: a preflight is answered
    // for served paths alone.
    auto unknown = withOrigin(post("/kz4/slot/nope"), page);
    unknown.Method = "OPTIONS";
    EXPECT_EQ(kz4::route::Dispatch(router, unknown).Status, 404);
    EXPECT_TRUE(kz4::route::Dispatch(router, post("/kz4/slot/heart")).Fields.empty());
}

// A path that is served once its trailing slash is removed redirects there, and the query goes
// along. POST gets 307, which obliges the client to repeat the method and body, where many clients
// turn a POST into a GET after 301. A path still unknown without its slash gets 404 instead of a
// redirect.
TEST(Router, TrailingSlashRedirects) {
    const auto router = setup();
    auto w = kz4::route::Dispatch(router, post("/kz4/slot/spin/?a=1"));
    EXPECT_EQ(w.Status, 307);
    EXPECT_EQ(w.Location, "/kz4/slot/spin?a=1");
    auto get = post("/kz4/slot/heart/");
    get.Method = "GET";
    w = kz4::route::Dispatch(router, get);
    EXPECT_EQ(w.Status, 301);
    EXPECT_EQ(w.Location, "/kz4/slot/heart");
    EXPECT_EQ(kz4::route::Dispatch(router, post("/kz4/slot/nope/")).Status, 404);
}

// With development controls on, the console's files are routes read with GET only in a build
// that has the console (KZ4_CONSOLE is 1); a build without it answers their paths with 404.
TEST(Router, ConsoleOnlyInABuildWithIt) {
    kz4::dev::Controls controls(players(), sets());
    const auto router = setup(&controls);
    const bool routed = std::any_of(router.Routes.begin(), router.Routes.end(), [](const auto& r) {
        return r.Path.starts_with("/kz4/dev/console/");
    });
    // KZ4_CONSOLE is fixed when the program is built, so one run checks one side of this
    // comparison; both builds are needed to cover both.
    EXPECT_EQ(routed, KZ4_CONSOLE == 1);
    for (const char* method : {"GET", "HEAD"}) {
        // This path ends in a slash and is itself served, so it must answer 200 directly and not
        // take the trailing-slash redirect.
        auto r = post("/kz4/dev/console/");
        r.Method = method;
        EXPECT_EQ(kz4::route::Dispatch(router, r).Status, KZ4_CONSOLE == 1 ? 200 : 404) << method;
    }
}

TEST(Envelope, UndecodableBodyPerRoute) {
    const auto router = setup();
    // Every byte has the varint continuation bit set and none follows to end the number, so
    // protobuf cannot read even the first field tag and parsing fails.
    const std::string bad = "\xff\xff\xff";
    auto spin = kz4::route::Dispatch(router, post("/kz4/slot/spin", bad));
    EXPECT_EQ(spin.Status, 200);
    EXPECT_EQ(spin.ContentType, "application/x-protobuf");
    slot::SpinRet ret;
    ASSERT_TRUE(ret.ParseFromString(spin.Body));
    EXPECT_EQ(ret.err(), "unmarshal body error");
    // Comparing bytes with a message holding just the error proves that no other field was set,
    // which the check of err() alone would miss.
    slot::SpinRet only;
    only.set_err("unmarshal body error");
    EXPECT_EQ(spin.Body, only.SerializeAsString());

    // These routes report the same failure as an empty body, still with status 200 and the
    // protobuf content type; spin alone puts the error text in its reply.
    for (const char* path : {"/auth/auth", "/kz4/slot/getInfo", "/kz4/slot/getFreeInfo",
                             "/kz4/slot/playerSelect", "/kz4/slot/buyFree", "/kz4/slot/heart"}) {
        auto w = kz4::route::Dispatch(router, post(path, bad));
        EXPECT_EQ(w.Status, 200) << path;
        EXPECT_EQ(w.ContentType, "application/x-protobuf") << path;
        EXPECT_EQ(w.Body, "") << path;
    }
}

// The body is left empty, and empty bytes are a valid protobuf message, so decoding alone would
// succeed. The error reply shows that ReadError is honoured, and its text is fixed: the cause
// given in ReadError does not reach the client.
TEST(Envelope, UnreadableBody) {
    const auto router = setup();
    auto r = post("/kz4/slot/spin");
    r.ReadError = "http: request body too large";
    auto w = kz4::route::Dispatch(router, r);
    slot::SpinRet only;
    only.set_err("read body error");
    EXPECT_EQ(w.Status, 200);
    EXPECT_EQ(w.Body, only.SerializeAsString());

    auto info = post("/kz4/slot/getInfo");
    info.ReadError = "unexpected EOF";
    w = kz4::route::Dispatch(router, info);
    EXPECT_EQ(w.Status, 200);
    EXPECT_EQ(w.ContentType, "application/x-protobuf");
    EXPECT_EQ(w.Body, "");
}

// Writes part of a reply before throwing, so the test can tell a discarded reply from one that was
// never started.
void faulty(const utils::Request&, utils::Response& w) {
    w.Status = 200;
    w.Body = "half";
    throw std::runtime_error("broken invariant");
}

TEST(ErrorHandler, FaultGivesEmptyReplyWithStatus200) {
    kz4::route::Router router;
    // A hand-built router with one route, so the fault comes from this handler and no services are
    // needed.
    router.Routes = {{"/kz4/slot/spin", faulty}};
    auto w = kz4::route::Dispatch(router, post("/kz4/slot/spin"));
    EXPECT_EQ(w.Status, 200);
    EXPECT_EQ(w.Body, "");
    EXPECT_EQ(w.ContentType, "");
}

TEST(AccessLog, OneLineWithStatusClientMethodAndPath) {
    auto line = kz4::route::AccessLine(post("/kz4/slot/spin"), 200, std::chrono::microseconds(12),
                                       std::chrono::system_clock::now());
    EXPECT_NE(line.find("| 200 |"), std::string::npos);
    EXPECT_NE(line.find("127.0.0.1"), std::string::npos);
    EXPECT_NE(line.find("POST \"/kz4/slot/spin\""), std::string::npos);
    EXPECT_EQ(line.find('\n'), std::string::npos);
}

// The path is about 8000 bytes, yet the whole line must stay under 400. A quote within it is
// escaped so that it cannot end the quoted path early, and the cut is noted inside the closing
// quote. Status 0 prints as three digits, "000".
TEST(AccessLog, ClientTextIsCutAndEscapedAndADroppedReplyHasNoStatus) {
    const auto at = std::chrono::system_clock::now();
    const auto line = kz4::route::AccessLine(post("/x\"" + std::string(8000, 'a') + "\xff"), 404,
                                             std::chrono::microseconds(3), at);
    EXPECT_LT(line.size(), 400u) << line.substr(0, 400);
    EXPECT_NE(line.find("POST \"/x\\\"aaa"), std::string::npos) << line.substr(0, 120);
    EXPECT_NE(line.find("bytes cut)\""), std::string::npos) << line.substr(0, 400);
    EXPECT_NE(kz4::route::AccessLine(post("/kz4/slot/spin"), 0, std::chrono::microseconds(3), at)
                  .find("| 000 |"),
              std::string::npos);
}

TEST(AccessLog, DurationInItsUnitWithThreeDecimals) {
    using std::chrono::nanoseconds;
    // The unit is chosen from the unrounded value, then three decimals are printed. 1'234'567 ns
    // is 1.234567 ms and prints as 1.235ms; 999 ns is below a microsecond and stays a whole
    // number.
    const std::pair<int64_t, std::string_view> cases[] = {
        {0, "0ns"},
        {999, "999ns"},
        {1000, "1.000µs"},
        {12'000, "12.000µs"},
        {1'234'567, "1.235ms"},
        {999'999'999, "1000.000ms"},  // rounds up within its unit, as "%.3f" does
        {2'500'000'000, "2.500s"},
    };
    for (const auto& [ns, text] : cases) {
        auto line = kz4::route::AccessLine(post("/kz4/slot/spin"), 200, nanoseconds(ns),
                                           std::chrono::system_clock::now());
        // The separators on both sides make the match cover the whole column, so extra digits or
        // padding would fail.
        EXPECT_NE(line.find("| 200 | " + std::string(text) + " | "), std::string::npos)
            << ns << ": " << line;
    }
}

// Every reply counts under its own outcome, the development controls' replies, the faults they
// inject and the console's files as much as the game routes'.
TEST(RequestCounter, ControlAndConsoleRepliesCountUnderTheirOutcome) {
    kz4::metrics::Metrics counts;
    kz4::dev::Controls controls(players(), sets());
    // The controls hold their own pointer to the metrics, separate from the one given to setup();
    // both must name the same object for the counts to meet in one scrape.
    controls.Metrics = &counts;
    const auto router = setup(&controls, &counts);

    auth2::AuthReq login;
    login.set_gametype("KZ4");
    auth2::AuthRet player;
    // Logs in through the real route, so the token belongs to a player in the shared registry and
    // the cases below can act as that player.
    ASSERT_TRUE(player.ParseFromString(
        kz4::route::Dispatch(router, post("/auth/auth", login.SerializeAsString())).Body));
    ASSERT_FALSE(player.token().empty());
    auto asPlayer = [&](utils::Request r) {
        r.Headers.Fields.emplace_back("uid", player.user().uid());
        r.Headers.Fields.emplace_back("gt", "KZ4");
        r.Headers.Fields.emplace_back("token", player.token());
        return r;
    };
    auto json = [](const std::string& path, std::string body) {
        utils::Request r = post(path, std::move(body));
        r.Headers.Fields.emplace_back("Content-Type", "application/json");
        return r;
    };
    auto get = [](const std::string& path) {
        utils::Request r = post(path);
        r.Method = "GET";
        return r;
    };
    // SlowRoute yields the route if the request falls on a slow one, and null otherwise. Its Busy
    // handler is needed below to get the refusal without filling the waiting places.
    const kz4::route::Route* force = kz4::route::SlowRoute(router, post("/kz4/dev/force"));
    ASSERT_NE(force, nullptr);

    struct Case {
        utils::Request Request;
        std::string Outcome;
        // Null leaves the route's own handler in charge.
        kz4::route::Handler Handle = nullptr;  // runs in the route's place
    };

    // In order: the armed fault answers the spin after it.
    std::vector<Case> cases = {
        {post("/kz4/dev/balance"), "server.bhf"},
        {json("/kz4/dev/history", "{"), "unmarshal body error"},
        {asPlayer(json("/kz4/dev/balance", R"({"balance": 500})")), "ok"},
        {post("/kz4/dev/force"),
         "too many forced outcomes are being worked out (8 in all, 2 for one player); try again",
         force->Busy},
        {asPlayer(json("/kz4/dev/fault", R"({"count": 1, "error": "server.busy"})")), "ok"},
        {asPlayer(post("/kz4/slot/spin")), "server.busy"},
    };
    // The second case posts to a path read with GET only: it counts as not_found, yet under the
    // console's path as its route label.
    if (KZ4_CONSOLE == 1) {
        cases.push_back({get("/kz4/dev/console/"), "ok"});
        cases.push_back({post("/kz4/dev/console/"), "not_found"});
    }

    using kz4::metrics::ParseScrape;
    for (const Case& c : cases) {
        const kz4::metrics::SampleLabels series = {{"route", c.Request.Path},
                                                   {"outcome", c.Outcome}};
        // A series does not exist before its first count, so a missing one reads as 0. Measuring
        // the difference keeps each case independent of what was counted earlier.
        const double before =
            ParseScrape(counts.Scrape()).Get("kz4_requests_total", series).value_or(0);
        kz4::route::Dispatch(router, c.Request, c.Handle);
        // No default here: if the series is still missing, the empty optional differs from before
        // + 1 and the check fails.
        EXPECT_EQ(ParseScrape(counts.Scrape()).Get("kz4_requests_total", series), before + 1)
            << c.Request.Method << " " << c.Request.Path << " " << c.Outcome;
    }
}

}  // namespace
