/*
 * Runs RedisStore against a real redis-server and checks what each operation returns. Each test
 * starts its own RedisServer, so it begins with an empty data set, and opens the store under the
 * prefix "t". Within a test the steps build on each other: the version a save must pass follows
 * from the saves before it. Some steps go around the store with raw commands, to read an expiry or
 * to change the live set, and these spell out the full key, prefix included.
 */
#include "lib/game/store/store.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/game/store/store_testing.h"

namespace game::store {
namespace {

using testing::RedisServer;

// A failure to connect is only recorded here and null comes back, so a caller must assert on the
// pointer before using it.
std::unique_ptr<RedisStore> open(const RedisServer& redis) {
    auto store = RedisStore::Open(Options{.Address = redis.Address(), .Prefix = "t"});
    if (!store) {
        ADD_FAILURE() << store.Error();
        return nullptr;
    }
    return std::move(*store);
}

// Compares fields by name, so the tests do not depend on the order in which Fetch returns them.
std::map<std::string, std::string> asMap(const Fields& fields) {
    return {fields.begin(), fields.end()};
}

TEST(RedisStore, SavesAreComparedAndSetOnTheVersion) {
    RedisServer redis;
    auto store = open(redis);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->Key("KZ4", "100001"), "t:KZ4:{100001}");
    EXPECT_EQ(store->Fetch("KZ4", "100001").Result, Outcome::Missing);

    EXPECT_EQ(store->Save("KZ4", "100001", 0, {{"balance", "100000"}, {"token", "a"}}),
              Outcome::Ok);
    // A second writer that read the record before that save loses.
    EXPECT_EQ(store->Save("KZ4", "100001", 0, {{"balance", "1"}}), Outcome::Conflict);
    // The first save stored version 1, so a writer passing 1 wins and moves the record on to 2;
    // repeating the 1 below then conflicts.
    EXPECT_EQ(store->Save("KZ4", "100001", 1, {{"balance", "99998"}}), Outcome::Ok);
    EXPECT_EQ(store->Save("KZ4", "100001", 1, {{"balance", "5"}}), Outcome::Conflict);

    Fetched got = store->Fetch("KZ4", "100001");
    ASSERT_EQ(got.Result, Outcome::Ok);
    // The token was given only to the first save and survives, because a save leaves fields it is
    // not given alone. Version 2 counts the two saves that won, not the refused ones.
    EXPECT_EQ(asMap(got.Values), (std::map<std::string, std::string>{
                                     {"balance", "99998"}, {"token", "a"}, {"version", "2"}}));
    // PTTL answers in milliseconds: RecordTtl is 300000 of them, and the lower bound allows 10
    // seconds for a slow run.
    const int64_t ttl = std::stoll(redis.Command({"PTTL", "t:KZ4:{100001}"}));
    EXPECT_GT(ttl, 290000);
    EXPECT_LE(ttl, 300000);

    EXPECT_EQ(store->Exists("KZ4", "100001"), Outcome::Ok);
    EXPECT_EQ(store->Exists("KZ4", "100002"), Outcome::Missing);
    EXPECT_EQ(store->Remove("KZ4", "100001"), Outcome::Ok);
    EXPECT_EQ(store->Exists("KZ4", "100001"), Outcome::Missing);
    // A record that expired or was removed under a reader is a conflict, not a silent rewrite.
    EXPECT_EQ(store->Save("KZ4", "100001", 2, {{"balance", "7"}}), Outcome::Conflict);

    EXPECT_EQ(store->Next("uid"), 1);
    EXPECT_EQ(store->Next("uid"), 2);
}

TEST(RedisStore, ALimitRefusesNewRecordsOnlyWhileItIsReached) {
    RedisServer redis;
    auto store = open(redis);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->Save("KZ4", "1", 0, {{"a", "1"}}, 2), Outcome::Ok);
    EXPECT_EQ(store->Save("KZ4", "2", 0, {{"a", "1"}}, 2), Outcome::Ok);
    EXPECT_EQ(store->Save("KZ4", "3", 0, {{"a", "1"}}, 2), Outcome::Full);
    EXPECT_EQ(store->Save("KZ4", "1", 1, {{"a", "2"}}, 2), Outcome::Ok);  // known players play on
    EXPECT_EQ(store->Exists("KZ4", "3"), Outcome::Missing);
    // An expired record leaves the count.
    redis.Command({"ZADD", "t:live", "1", "t:KZ4:{2}"});
    // Record 2's entry in the live set now has a score of 1 and no longer counts. One of two
    // places is taken, so the save refused as Full above goes through.
    EXPECT_EQ(store->Save("KZ4", "3", 0, {{"a", "1"}}, 2), Outcome::Ok);
}

TEST(RedisStore, ALostStoreIsAFaultUntilItReturns) {
    RedisServer redis;
    auto store = open(redis);
    ASSERT_TRUE(store);
    std::vector<std::string> seen;
    std::vector<bool> ups;
    // The callbacks run on the thread that issued the command, here the test's own, so the vectors
    // need no lock.
    store->SetObserver(Observer{
        .Command =
            [&seen](std::string_view command, Outcome outcome, std::chrono::nanoseconds) {
                seen.push_back(std::string(command) + " " + std::string(Name(outcome)));
            },
        .Up = [&ups](bool up) { ups.push_back(up); },
    });
    EXPECT_EQ(store->Save("KZ4", "1", 0, {{"a", "1"}}), Outcome::Ok);

    redis.Pause();  // hangs: every command runs into the time-out
    EXPECT_EQ(store->Fetch("KZ4", "1").Result, Outcome::Fault);
    EXPECT_FALSE(store->Up());
    redis.Stop();  // gone: connecting is refused
    EXPECT_EQ(store->Save("KZ4", "1", 1, {{"a", "2"}}), Outcome::Fault);
    // Counters start at 1, which leaves 0 free to mean a fault.
    EXPECT_EQ(store->Next("uid"), 0);

    // A restarted store has forgotten the scripts and the data; the next command reconnects.
    redis.Start();
    EXPECT_EQ(store->Fetch("KZ4", "1").Result, Outcome::Missing);
    EXPECT_TRUE(store->Up());
    // The restart emptied the data set, so the record is new again and is saved at version 0.
    EXPECT_EQ(store->Save("KZ4", "1", 0, {{"a", "3"}}), Outcome::Ok);

    EXPECT_EQ(seen, (std::vector<std::string>{"save ok", "fetch error", "save error", "next error",
                                              "fetch missing", "save ok"}));
    // Three commands fail in a row but give a single false: Up reports a change of state, not each
    // command.
    EXPECT_EQ(ups, (std::vector<bool>{true, false, true}));
}

TEST(RedisStore, OpenNamesTheAddressItCannotReach) {
    // Declared outside the block because the server's destructor ends the process at the closing
    // brace; only the number is needed afterwards.
    int port = 0;
    {
        RedisServer redis;  // a port that was free a moment ago, now closed again
        port = redis.Port();
    }
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    // Three ways to fail: a port nobody listens on, an address without a port, and a port above
    // 65535.
    for (const std::string& bad : {addr, std::string("nowhere"), std::string("host:99999")}) {
        auto store = RedisStore::Open(Options{.Address = bad});
        ASSERT_FALSE(store) << bad;
        EXPECT_NE(store.Error().find(bad), std::string::npos) << store.Error();
    }
}

}  // namespace
}  // namespace game::store
