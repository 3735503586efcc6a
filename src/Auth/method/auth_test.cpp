/*
 * Checks guest login by calling Auth directly against a registry and then looking up the records
 * it leaves there. A reply supplies the uid and token, and the registry must hold a record under
 * the same gametype and uid with that same token. Further tests call NewLoginToken alone to check
 * the token's form and spread, and run Auth from several threads on one registry. A stored token
 * is read with its slot locked.
 */
#include "src/Auth/method/auth.h"

#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/game/dbo/dbo.h"
#include "lib/game/logic/slot_registry.h"

namespace auth::method {
namespace {

namespace logic = game::logic;
namespace gdbo = game::dbo;

auth2::AuthReq request(const std::string& gameType) {
    auth2::AuthReq req;
    req.set_gametype(gameType);
    return req;
}

// The string is built before held goes out of scope, so the token is read under the lock and the
// caller gets its own copy.
std::string tokenOf(logic::Registry& players, const std::string& gameType, const std::string& uid) {
    logic::SlotLock held = logic::LockSlot(players.GetSlot(gameType, uid));
    return std::string(gdbo::Get(held.Rec->Token));
}

// Each test on a registry of its own, as at process start.
class AuthTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object per test, so numbering restarts; the tests that
    // expect 100001 rely on this.
    logic::Registry players;
};

TEST_F(AuthTest, FirstLoginsGetSequentialIdsAndFreshRecords) {
    AuthResult first = Auth(players, {}, request("KZ4"));
    AuthResult second = Auth(players, {}, request("KZ4"));
    EXPECT_EQ(first.Err, "");
    EXPECT_EQ(first.Ret.user().uid(), "100001");
    EXPECT_EQ(second.Ret.user().uid(), "100002");
    for (const AuthResult* r : {&first, &second}) {
        const std::string& uid = r->Ret.user().uid();
        // ASSERT ends the test here if the record is missing, so the lookup and lock below run
        // only on an existing slot.
        ASSERT_TRUE(players.HasSlot("KZ4", uid));
        logic::SlotLock held = logic::LockSlot(players.GetSlot("KZ4", uid));
        // Auth sets no balance itself, so this amount comes with the registry's new record.
        EXPECT_EQ(logic::GetBalance(*held.Rec), 100000);
        EXPECT_EQ(gdbo::Get(held.Rec->Token), r->Ret.token());
    }
}

TEST_F(AuthTest, ReplyCarriesOnlyUidGameTypeAndToken) {
    auth2::AuthReq req;
    // This uid and the header's 777 are decoys: the issued id must win over both.
    req.set_uid("555");
    req.set_password("secret");
    req.set_account("acc");
    req.set_device("dev");
    req.set_gametype("KZ4");
    req.set_ops("op");
    req.set_opt(auth2::register_);
    req.set_optime(99);
    AuthResult got = Auth(players, {{{"uid", "777"}, {"token", "x"}}}, req);

    // The token is random, so it is taken from the reply; comparing the serialized bytes then
    // exposes any other field that was set.
    auth2::AuthRet want;
    want.mutable_user()->set_uid("100001");
    want.mutable_user()->set_gametype("KZ4");
    want.set_token(got.Ret.token());
    EXPECT_EQ(got.Ret.SerializeAsString(), want.SerializeAsString());
    EXPECT_EQ(got.Ret.errcode(), "");
    EXPECT_EQ(got.Err, "");
    EXPECT_FALSE(players.HasSlot("KZ4", "555"));
}

TEST_F(AuthTest, RecordLivesUnderWhateverGameTypeIsRequested) {
    for (const std::string gameType : {"", "XYZ"}) {
        AuthResult r = Auth(players, {}, request(gameType));
        const std::string& uid = r.Ret.user().uid();
        EXPECT_EQ(r.Ret.user().gametype(), gameType);
        EXPECT_TRUE(players.HasSlot(gameType, uid)) << gameType;
        // Rules out a fallback to another gametype, above all for the empty one.
        EXPECT_FALSE(players.HasSlot("KZ4", uid)) << gameType;
        EXPECT_EQ(tokenOf(players, gameType, uid), r.Ret.token());
    }
}

TEST_F(AuthTest, BackToBackLoginsGetDifferentTokens) {
    // Well within one millisecond of each other: a time-based token would repeat.
    AuthResult a = Auth(players, {}, request("KZ4"));
    AuthResult b = Auth(players, {}, request("KZ4"));
    EXPECT_NE(a.Ret.token(), b.Ret.token());
    EXPECT_NE(a.Ret.user().uid(), b.Ret.user().uid());
}

TEST(LoginToken, Is26Base32DigitsOf128RandomBits) {
    // At 16 bytes a token, 2000 tokens draw 32000 bytes, so the 512-byte pool is refilled many
    // times along the way.
    constexpr int count = 2000;
    std::set<std::string> seen;
    std::set<char> digits;
    std::set<char> leading;
    for (int i = 0; i < count; ++i) {
        std::string t = NewLoginToken();
        ASSERT_EQ(t.size(), 26u) << t;
        for (char c : t) {
            ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'v')) << t;
            digits.insert(c);
        }
        leading.insert(t[0]);
        seen.insert(t);
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(count));
    EXPECT_EQ(digits.size(), 32u);  // every digit turns up: the bits are spread over all of them
    // 130 digit bits carry 128 random ones, so the leading digit holds the top 3 bits: 0 to 7.
    EXPECT_EQ(leading, (std::set<char>{'0', '1', '2', '3', '4', '5', '6', '7'}));
}

TEST(AuthConcurrency, ConcurrentLoginsNeverShareAUserId) {
    constexpr int threads = 4;
    constexpr int perThread = 500;
    logic::Registry players;
    // Sized before the threads start: each appends only to its own inner vector, so no lock is
    // needed.
    std::vector<std::vector<AuthResult>> got(threads);
    // Holds the threads until all four have arrived, so that their logins overlap.
    std::latch start(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        // t is captured by value because the loop goes on changing it.
        pool.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < perThread; ++i) {
                got[t].push_back(Auth(players, {}, request("KZ4")));
            }
        });
    }
    // The joins must come before got is read, as the threads are still appending until then.
    for (std::thread& th : pool) {
        th.join();
    }
    std::set<std::string> uids;
    for (const auto& list : got) {
        for (const AuthResult& r : list) {
            uids.insert(r.Ret.user().uid());
            EXPECT_EQ(tokenOf(players, "KZ4", r.Ret.user().uid()), r.Ret.token());
        }
    }
    // A set drops duplicates, so one shared id would leave fewer than 4 × 500 = 2000 entries.
    EXPECT_EQ(uids.size(), static_cast<size_t>(threads * perThread));
}

}  // namespace
}  // namespace auth::method
