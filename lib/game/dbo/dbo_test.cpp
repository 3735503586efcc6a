/*
 * Fixes the value rules of the record fields: float rounding, integer wrap-around, text
 * replacement, the link to a key, and the split between read and write maps. A default-constructed
 * Dbo is all the setup the builders and map functions need.
 */
#include "lib/game/dbo/dbo.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace game::dbo {
namespace {

// The keys sit at namespace scope because fields keep only a pointer to them. Both groups are
// represented, so IsGL can be checked for true and for false.
constexpr FieldKey balanceKey{"balance", false};
constexpr FieldKey countKey{"spinCount", true};
constexpr FieldKey tokenKey{"token", true};

// Stored is compared exactly, without a tolerance, so it must be the very double that rounding
// produces.
struct RoundCase {
    double In;
    double Stored;
};

TEST(DboFloat, SetRoundsToNineDecimalsHalvesAwayFromZero) {
    // The smallest step kept is 0.000000001. Half a step moves away from zero in either sign, a
    // quarter drops to 0, and three quarters become a full step.
    const RoundCase cases[] = {
        {0.1 + 0.2, 0.3},
        {0.0000000005, 0.000000001},
        {-0.0000000005, -0.000000001},
        {0.00000000025, 0},
        {0.00000000075, 0.000000001},
        {123.4567890123, 123.456789012},
        {-123.4567890126, -123.456789013},
        {99998.0000000004, 99998},
        {1e15, 1e15},
    };
    for (const RoundCase& c : cases) {
        Dbo d;
        // No row expects 7, so a Set that wrote nothing would be noticed.
        DboFloat f = NewFloat(d, balanceKey, 7);
        Set(f, c.In);
        EXPECT_EQ(Get(f), c.Stored) << "input " << c.In;
    }
}

TEST(DboFloat, AddStoresTheRoundedSum) {
    Dbo d;
    DboFloat f = NewFloat(d, balanceKey, 100000);
    Add(f, 2.0);
    EXPECT_EQ(Get(f), 100002);
    Add(f, -2.0);
    Add(f, -2.0);
    EXPECT_EQ(Get(f), 99998);

    DboFloat sum = NewFloat(d, balanceKey, 0);
    Add(sum, 0.1);
    Add(sum, 0.2);
    EXPECT_EQ(Get(sum), 0.3);  // exactly the double nearest 0.3, not 0.30000000000000004
}

TEST(DboFloat, InitialValueStaysUnroundedUntilFirstWrite) {
    Dbo d;
    DboFloat f = NewFloat(d, balanceKey, 1.00000000004);
    EXPECT_EQ(Get(f), 1.00000000004);
    // Even adding 0 goes through Set, which rounds 1.00000000004 to 1 and stores it because the
    // two differ.
    Add(f, 0);
    EXPECT_EQ(Get(f), 1.0);
}

TEST(DboFloat, NotANumberIsAlwaysStored) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Dbo d;
    DboFloat f = NewFloat(d, balanceKey, 5);
    Set(f, nan);
    EXPECT_TRUE(std::isnan(Get(f)));
    Set(f, nan);
    EXPECT_TRUE(std::isnan(Get(f)));
    // A field that holds NaN must still accept an ordinary number afterwards.
    Set(f, 3);
    EXPECT_EQ(Get(f), 3);
}

TEST(DboFloat, NegativeZeroEqualsZeroAndChangesNothing) {
    Dbo d;
    DboFloat f = NewFloat(d, balanceKey, 0);
    Set(f, -0.0000000001);  // rounds to -0, which compares equal to the stored +0
    // The sign bit is examined because an equality check could not tell -0 from +0.
    EXPECT_FALSE(std::signbit(Get(f)));
}

TEST(DboInt, SetAndAdd) {
    Dbo d;
    DboInt f = NewInt(d, countKey, 0);
    Set(f, 5);
    Set(f, 5);
    EXPECT_EQ(Get(f), 5);
    Add(f, 1);
    Add(f, -10);
    EXPECT_EQ(Get(f), -4);

    DboInt top = NewInt(d, countKey, std::numeric_limits<int64_t>::max());
    Add(top, 1);
    EXPECT_EQ(Get(top), std::numeric_limits<int64_t>::min());
}

TEST(DboString, SetReplacesOnlyADifferentText) {
    Dbo d;
    DboString f = NewString(d, tokenKey, "");
    EXPECT_EQ(Get(f), "");
    Set(f, "abc");
    EXPECT_EQ(Get(f), "abc");
    const char* held = Get(f).data();
    Set(f, "abc");
    EXPECT_EQ(Get(f).data(), held);  // equal text: the stored block is left alone
    // The explicit length of 4 keeps the zero byte in the view. A comparison that stopped at the
    // terminator would take this for the "abc" already held and skip the write.
    Set(f, std::string_view("abc\0", 4));
    EXPECT_EQ(Get(f), std::string_view("abc\0", 4));
    Set(f, "");
    EXPECT_EQ(Get(f), "");
    Set(f, "xyz");
    Set(f, Get(f).substr(1));  // the new text may be a view of the old one
    EXPECT_EQ(Get(f), "yz");
}

TEST(DboField, GetNewestIgnoresTheBrand) {
    Dbo d;
    DboInt i = NewInt(d, countKey, 9);
    DboFloat x = NewFloat(d, balanceKey, 2.5);
    DboString s = NewString(d, tokenKey, "t0k");
    for (const char* brand : {"VQ", "", "other"}) {
        EXPECT_EQ(GetNewest(i, brand), Get(i));
        EXPECT_EQ(GetNewest(s, brand), Get(s));
    }
    EXPECT_EQ(GetNewest(x), Get(x));
}

TEST(DboField, NewFieldIsBoundToKeyAndGroup) {
    Dbo d;
    DboString s = NewString(d, tokenKey, "v");
    DboFloat b = NewFloat(d, balanceKey, 0);
    EXPECT_EQ(Key(s), "token");
    EXPECT_TRUE(IsGL(s));
    EXPECT_EQ(Key(b), "balance");
    EXPECT_FALSE(IsGL(b));
    // Creating fields enters nothing into the maps.
    EXPECT_EQ(d.maps, nullptr);
}

TEST(Dbo, WritesGoToTheSetMapsAndReadsLookInTheDataMaps) {
    Dbo d;
    SetUserData(d, "k", "v");
    SetGLData(d, "g", "w");
    EXPECT_EQ(GetUserData(d, "k"), "");
    EXPECT_EQ(GetGLData(d, "g"), "");
    // The maps are read directly because the Get functions do not look in set or gset. The pointer
    // is non-null here, since the first write allocated all four maps.
    EXPECT_EQ(d.maps->set.at("k"), "v");
    EXPECT_EQ(d.maps->gset.at("g"), "w");
    EXPECT_TRUE(d.maps->data.empty());
    EXPECT_TRUE(d.maps->gdata.empty());

    // Filling data by hand is needed for a successful lookup, as neither setter touches that map.
    d.maps->data["k"] = "read";
    EXPECT_EQ(GetUserData(d, "k"), "read");
    EXPECT_EQ(GetUserData(d, "missing"), "");
    EXPECT_EQ(GetVersion(d), 0);
}

}  // namespace
}  // namespace game::dbo
