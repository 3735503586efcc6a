/*
 * Exercises the console over the same router and dispatcher as real requests: a test builds a
 * router with development controls on or off, hands a made-up request to Dispatch and checks the
 * status, content type and body that come back. The loaded sets, players, controls and random
 * sources are function-local statics, shared by the routers of all the tests. The game.json test
 * parses the body and reads it only through helpers that report a wrong shape as a test failure,
 * then compares the figures with the exact analysis.
 */
#include "src/KZ4/console/console.h"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "src/KZ4/analysis/analysis_testing.h"
#include "src/KZ4/analysis/exact.h"
#include "src/KZ4/config/axis.h"
#include "src/KZ4/dev/dev.h"
#include "src/KZ4/method/handle/spin_engine.h"
#include "src/KZ4/route/router.h"

namespace {

// Target and Path are equal because none of these requests carries a query string; headers and
// body stay empty.
utils::Request request(const std::string& method, const std::string& path) {
    utils::Request r;
    r.Method = method;
    r.Target = path;
    r.Path = path;
    r.RemoteAddr = "127.0.0.1";
    return r;
}

// The shipped reel set, and the fixture beside it as a second loaded set.
const kz4::config::ReelSets& loadedSets() {
    static const kz4::config::ReelSets sets = [] {
        kz4::config::ReelSets s;
        // The order matters: game.json lists the sets as loaded, and its test expects this one at
        // index 0 with the same figures as the top-level rtp.
        s.Sets.push_back(
            kz4::config::MakeReelSet(kz4::analysis::testing::shippedReels(), "rtp_90.json"));
        s.Sets.push_back(
            kz4::config::MakeReelSet(kz4::analysis::testing::fixture(), "fixture.json"));
        return s;
    }();
    return sets;
}

// The router as the server builds it with development controls on or off.
kz4::route::Router routerWithDev(bool on) {
    // The sets and the controls outlive every router the tests build.
    static game::logic::Registry players;
    // Built even for a router with controls off; only the pointer passed below decides whether the
    // router gets them.
    static kz4::dev::Controls controls(players, loadedSets());
    static kz4::method::handle::GameRandom random;
    return kz4::route::SetupRouter(kz4::route::Services{
        .Players = players,
        .Random = random,
        .Reels = loadedSets(),
        .Controls = on ? &controls : nullptr,
        .Metrics = nullptr,
    });
}

// Looks at the route table itself, so a console route that is registered but answers 404 still
// counts as present.
bool hasConsolePath(const kz4::route::Router& router) {
    return std::any_of(router.Routes.begin(), router.Routes.end(), [](const auto& route) {
        return route.Path.starts_with("/kz4/dev/console/");
    });
}

TEST(Console, AbsentWhenDevelopmentControlsAreOff) {
    const auto router = routerWithDev(false);
    EXPECT_FALSE(hasConsolePath(router));
    // The last path lacks the closing slash, so hasConsolePath would not match it; only the
    // dispatch below covers it.
    for (const char* path : {"/kz4/dev/console/", "/kz4/dev/console/app.js",
                             "/kz4/dev/console/game.json", "/kz4/dev/console"}) {
        const auto w = kz4::route::Dispatch(router, request("GET", path));
        EXPECT_EQ(w.Status, 404) << path;
        EXPECT_EQ(w.Body, "404 page not found") << path;
    }
}

TEST(Console, ServesItsFilesWithGetWhenOn) {
    const auto router = routerWithDev(true);

    struct Case {
        const char* Path;
        const char* ContentType;
        const char* Contains;
    };

    for (const Case& c : {
             Case{"/kz4/dev/console/", "text/html; charset=utf-8", "data-testid=\"spin\""},
             Case{"/kz4/dev/console/app.js", "text/javascript; charset=utf-8", "/kz4/slot/spin"},
             Case{"/kz4/dev/console/style.css", "text/css; charset=utf-8", ".window"},
         }) {
        const auto w = kz4::route::Dispatch(router, request("GET", c.Path));
        EXPECT_EQ(w.Status, 200) << c.Path;
        EXPECT_EQ(w.ContentType, c.ContentType) << c.Path;
        EXPECT_NE(w.Body.find(c.Contains), std::string::npos) << c.Path;
    }
}

TEST(Console, OtherMethodsAndUnknownFilesAreNotFound) {
    const auto router = routerWithDev(true);
    // The last request names a game route, which must not answer GET even with the console on.
    for (const auto& r :
         {request("POST", "/kz4/dev/console/"), request("PUT", "/kz4/dev/console/"),
          request("GET", "/kz4/dev/console/nothing.js"),
          request("GET", "/kz4/dev/console/index.html/"), request("GET", "/kz4/slot/spin")}) {
        const auto w = kz4::route::Dispatch(router, r);
        EXPECT_EQ(w.Status, 404) << r.Method << " " << r.Path;
        EXPECT_EQ(w.Body, "404 page not found") << r.Method << " " << r.Path;
    }
}

// Readers of game.json that fail the test on a missing entry or one of another type (a Null read
// as a number is 0 in a release build, which could pass a check); they then return a value no
// check expects.
const rapidjson::Value& at(const rapidjson::Value& v, const char* key) {
    // Static because the function returns a reference. Being Null, it also fails whichever reader
    // receives it, so one missing key can report several failures in a nested read.
    static const rapidjson::Value none;
    if (!v.IsObject() || !v.HasMember(key)) {
        ADD_FAILURE() << "no member \"" << key << "\"";
        return none;
    }
    return v[key];
}

// Callers write index zero as 0u: a plain 0 also converts to a null const char*, which makes the
// call ambiguous with the overload above.
const rapidjson::Value& at(const rapidjson::Value& v, rapidjson::SizeType i) {
    static const rapidjson::Value none;
    if (!v.IsArray() || i >= v.Size()) {
        ADD_FAILURE() << "no item " << i;
        return none;
    }
    return v[i];
}

int integer(const rapidjson::Value& v) {
    if (!v.IsInt()) {
        ADD_FAILURE() << "not an integer";
        return -1;
    }
    return v.GetInt();
}

// Accepts integers as well as decimals, since a whole figure may be written without a fraction.
double number(const rapidjson::Value& v) {
    if (!v.IsNumber()) {
        ADD_FAILURE() << "not a number";
        return -1;
    }
    return v.GetDouble();
}

std::string text(const rapidjson::Value& v) {
    if (!v.IsString()) {
        ADD_FAILURE() << "not a string";
        return "";
    }
    return v.GetString();
}

TEST(Console, GameJsonCarriesThePaytableAndTheExactRtp) {
    const auto router = routerWithDev(true);
    const auto w = kz4::route::Dispatch(router, request("GET", "/kz4/dev/console/game.json"));
    ASSERT_EQ(w.Status, 200);
    EXPECT_EQ(w.ContentType, "application/json");
    rapidjson::Document doc;
    ASSERT_FALSE(doc.Parse(w.Body.c_str()).HasParseError()) << w.Body;
    EXPECT_EQ(integer(at(doc, "baseBet")), 30);
    // Symbol 3 is "j": 10, 15 and 100 units per way; the wild has no row.
    const auto& symbols = at(doc, "symbols");
    // The array starts at 0 and symbols at 1, so symbol 3 is item 2 and the wild, item 11, is
    // symbol 12.
    EXPECT_EQ(text(at(at(symbols, 2), "name")), "j");
    EXPECT_EQ(integer(at(at(at(symbols, 2), "pays"), 0u)), 10);
    const auto& wildPays = at(at(symbols, 11), "pays");
    EXPECT_TRUE(wildPays.IsArray() && wildPays.Empty());
    EXPECT_EQ(integer(at(at(doc, "freeSpins"), 2)), 15);
    // The shipped reel set is designed to return 90% whichever choice the player takes.
    const auto& choices = at(at(doc, "rtp"), "choices");
    // Stops the test here on a wrong shape, because GetArray below requires an array.
    ASSERT_TRUE(choices.IsArray() && choices.Size() == 5u) << w.Body;
    for (const auto& c : choices.GetArray()) {
        // Passes from 0.8995 to 0.9005. The choice is read only when the check fails, to label the
        // message.
        EXPECT_NEAR(number(at(c, "rtp")), 0.90, 0.0005) << integer(at(c, "choice"));
    }
    EXPECT_NEAR(number(at(at(doc, "rtp"), "randomChoice")), 0.90, 0.0005);
    // Every loaded set by name, with its own figures, the server's own first.
    const auto& sets = at(doc, "reelSets");
    ASSERT_TRUE(sets.IsArray() && sets.Size() == 2u) << w.Body;
    EXPECT_EQ(text(at(at(sets, 0u), "name")), "rtp_90.json");
    // Compared exactly: both places carry the same figure, so they must parse to the same double.
    EXPECT_EQ(number(at(at(at(sets, 0u), "rtp"), "randomChoice")),
              number(at(at(doc, "rtp"), "randomChoice")));
    EXPECT_EQ(text(at(at(sets, 1), "name")), "fixture.json");
    // Worked out from the fixture alone, independently of the served text, so the second entry
    // must carry its own set's figures.
    const double fixtureRtp =
        kz4::analysis::Designed({kz4::analysis::testing::fixture()}).RandomChoice;
    EXPECT_DOUBLE_EQ(number(at(at(at(sets, 1), "rtp"), "randomChoice")), fixtureRtp);
}

}  // namespace
