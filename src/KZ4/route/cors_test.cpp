/*
 * Checks how a configured list of origins becomes a policy and which Origin headers that policy
 * then accepts. The first test follows valid lists from building to matching, while the second
 * feeds entries that must make building fail and reads the fault's text. Each policy is built
 * afresh, so no state passes between cases.
 */
#include "src/KZ4/route/cors.h"

#include <gtest/gtest.h>

namespace kz4::route {
namespace {

TEST(CorsPolicy, OriginsAreCheckedAndMatchedExactly) {
    const auto policy = CorsPolicyFrom({"http://127.0.0.1:5173", "https://client.example"}, false);
    ASSERT_TRUE(policy.Ok()) << policy.Error();
    EXPECT_TRUE(policy->On());
    EXPECT_TRUE(policy->Allows("http://127.0.0.1:5173"));
    EXPECT_TRUE(policy->Allows("https://client.example"));
    // Near misses of the two listed origins: another port, no port, a longer host that begins with
    // a listed one, an upper-case scheme. A prefix or case-blind comparison would let some of them
    // through.
    for (const char* other : {"", "http://127.0.0.1:5174", "http://127.0.0.1", "null",
                              "https://client.example.evil", "HTTP://127.0.0.1:5173"}) {
        EXPECT_FALSE(policy->Allows(other)) << other;
    }

    // The development flag permits "*" but opens nothing by itself.
    const auto none = CorsPolicyFrom({}, true);
    ASSERT_TRUE(none.Ok());
    EXPECT_FALSE(none->On());
    EXPECT_FALSE(none->Allows("http://127.0.0.1:5173"));

    const auto any = CorsPolicyFrom({"*"}, true);
    ASSERT_TRUE(any.Ok()) << any.Error();
    EXPECT_TRUE(any->Allows("http://anywhere:1"));
    EXPECT_FALSE(any->Allows(""));  // a request without Origin is no browser's cross-origin call
}

TEST(CorsPolicy, RefusedEntriesNameThemselves) {
    const struct {
        const char* entry;
        bool dev;
        const char* fault;
    } cases[] = {
        {"*", false, "allowed only with the development controls on"},
        {"http://127.0.0.1:5173/", true, "\"http://127.0.0.1:5173/\" is not an origin"},
        {"127.0.0.1:5173", true, "is not an origin"},
        {"http://", true, "is not an origin"},
        {"http://a b", true, "is not an origin"},
        {"http://user@host", true, "is not an origin"},
        {"", true, "is not an origin"},
    };

    for (const auto& c : cases) {
        // The valid first entry shows that one bad entry refuses the whole list.
        const auto policy = CorsPolicyFrom({"http://ok:1", c.entry}, c.dev);
        ASSERT_FALSE(policy.Ok()) << c.entry;
        EXPECT_NE(policy.Error().find(c.fault), std::string::npos) << policy.Error();
        // rfind from position 0 can match only at the start, so this tests a prefix.
        EXPECT_EQ(policy.Error().rfind("KZ4.Server.CorsOrigins: ", 0), 0u) << policy.Error();
    }
}

}  // namespace
}  // namespace kz4::route
