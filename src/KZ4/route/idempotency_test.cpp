#include "src/KZ4/route/idempotency.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "lib/game/dbo/dbo.h"
#include "lib/game/logic/slot_registry.h"

namespace kz4::route {
namespace {

// A player with a record and a token, and an operation that counts its runs and answers each
// with its own text.
class Idempotency : public ::testing::Test {
protected:
    void SetUp() override {
        uid =
            std::string("idem-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        const game::logic::SlotLock held = game::logic::LockSlot(players.GetSlot("KZ4", uid));
        game::dbo::Set(held.Rec->Token, "t");
    }

    utils::Request request(const std::string& key,
                           const std::string& body = "b",
                           const std::string& path = "/kz4/slot/spin") const {
        utils::Request r;
        r.Method = "POST";
        r.Path = path;
        r.Body = body;
        r.Headers.Fields = {{"uid", uid}, {"gt", "KZ4"}, {"token", "t"}};
        if (!key.empty()) {
            r.Headers.Fields.emplace_back("Idempotency-Key", key);
        }
        return r;
    }

    utils::Response call(const utils::Request& r) {
        utils::Response w;
        handler(r, w);
        return w;
    }

    game::logic::Registry players;
    std::string uid;
    int runs = 0;
    std::string outcome = std::string(utils::OutcomeOk);
    Handler handler = WithIdempotency(players, [this](const utils::Request&, utils::Response& w) {
        ++runs;
        w.Status = 200;
        w.ContentType = "application/x-protobuf";
        w.Body = "reply " + std::to_string(runs);
        w.Outcome = outcome;
    });
};

TEST_F(Idempotency, ARepeatedKeyGetsTheFirstReplyAndRunsNothing) {
    const utils::Response first = call(request("k1"));
    const utils::Response again = call(request("k1"));
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(again.Status, first.Status);
    EXPECT_EQ(again.ContentType, first.ContentType);
    EXPECT_EQ(again.Body, "reply 1");
    EXPECT_EQ(again.Outcome, utils::OutcomeOk);

    // Without a key every request runs; another key runs once more.
    call(request(""));
    call(request(""));
    EXPECT_EQ(call(request("k2")).Body, "reply 4");
    EXPECT_EQ(runs, 4);
}

TEST_F(Idempotency, MisusedKeysAreRefusedAndRunNothing) {
    call(request("k"));

    const struct {
        utils::Request r;
        int status;
    } cases[] = {
        {request("k", "another body"), 409},
        {request("k", "b", "/kz4/slot/buyFree"), 409},
        {request(std::string(65, 'x')), 400},
    };

    for (const auto& c : cases) {
        const utils::Response w = call(c.r);
        EXPECT_EQ(w.Status, c.status) << c.r.Path << " " << c.r.Body;
        EXPECT_EQ(w.ContentType, "text/plain");
    }
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(call(request(std::string(64, 'x'))).Status, 200);  // 64 is still a key
}

// A refusal books nothing, so its retry runs again; only the latest four replies are kept.
TEST_F(Idempotency, RefusalsAreNotKeptAndOnlyTheLatestFourAre) {
    outcome = "server.busy";
    call(request("refused"));
    outcome = std::string(utils::OutcomeOk);
    EXPECT_EQ(call(request("refused")).Body, "reply 2");
    for (const char* k : {"a", "b", "c", "d"}) {
        call(request(k));
    }
    EXPECT_EQ(runs, 6);
    EXPECT_EQ(call(request("d")).Body, "reply 6");
    EXPECT_EQ(call(request("refused")).Body, "reply 7");  // pushed out by a, b, c and d
}

// Keys belong to a player's record: another player's, a wrong token's or an unknown uid's
// request runs as it is (the operation refuses it as it always does).
TEST_F(Idempotency, OnlyAPlayerWithItsTokenHasKeys) {
    call(request("k"));
    utils::Request wrongToken = request("k");
    wrongToken.Headers.Fields[2].second = "other";
    utils::Request unknown = request("k");
    unknown.Headers.Fields[0].second = "idem-nobody";
    call(wrongToken);
    call(unknown);
    EXPECT_EQ(runs, 3);
    EXPECT_FALSE(players.HasSlot("KZ4", "idem-nobody"));
}

}  // namespace
}  // namespace kz4::route
