/*
 * Pins the exact text of the JSON writers, which the client parses byte for byte. WriteReal is
 * driven by a table of values and expected digits, while the record and screen tests compare whole
 * strings, so a moved key, a stray space or a changed number form fails them. Lists are tried
 * absent, empty and filled at several levels of nesting. Reading the text back is not exercised
 * here.
 */
#include "src/KZ4/json/marshal.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "src/KZ4/json/json_testing.h"

namespace kz4::json {
namespace {

using kz4::json::testing::ExampleScreen;

TEST(WriteReal, ShortestDigitsInPlainOrExponentForm) {
    struct Case {
        double In;
        const char* Want;
    };

    // The values sit on both sides of each change of form: 0.0001 has exponent -4 and stays plain
    // while 0.00002 has -5, and 999999.5 has 5 while 1e6 has 6. Inside the writer 123456.789 is
    // 1.23456789e+05, so six digits go before the point and three after it.
    const Case cases[] = {
        {0.0, "0"},
        {-0.0, "-0"},
        {120, "120"},
        {12.5, "12.5"},
        {-1.25, "-1.25"},
        {0.1, "0.1"},
        {0.0001, "0.0001"},
        {0.00012345, "0.00012345"},
        {999999, "999999"},
        {999999.5, "999999.5"},
        {100000, "100000"},
        {123456.789, "123456.789"},
        {1e6, "1e+06"},
        {1500000, "1.5e+06"},
        {-1500000, "-1.5e+06"},
        {1234567.5, "1.2345675e+06"},
        {0.00002, "2e-05"},
        {0.000012, "1.2e-05"},
        {1e21, "1e+21"},
        {1e100, "1e+100"},
        {1.0 / 3.0, "0.3333333333333333"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
    };
    for (const Case& c : cases) {
        // WriteReal appends, so each case needs its own empty string.
        std::string out;
        WriteReal(out, c.In);
        EXPECT_EQ(out, c.Want) << "value " << c.In;
    }
}

// An infinity loses its sign as well, because the finite check comes before any digit is made.
TEST(WriteReal, NonFiniteIsNull) {
    for (double v :
         {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
          -std::numeric_limits<double>::infinity()}) {
        std::string out;
        WriteReal(out, v);
        EXPECT_EQ(out, "null");
    }
}

TEST(MarshalJSON, RecordAfterOneBaseSpin) {
    CustomData data;
    data.Sstw = 120;
    EXPECT_EQ(MarshalJSON(data),
              R"({"tw":0,"sstw":120,"fsci":0,"fsmi":0,"spinImage":null,"scatterNum":0,)"
              R"("totalWin":0,"Idx":0})");
}

TEST(MarshalJSON, ScreenListOfOneSpin) {
    Images images;
    images.Si = std::vector<std::optional<ImagesItem>>{ExampleScreen()};
    EXPECT_EQ(
        MarshalJSON(images),
        R"({"si":[{"cards":[[3,12,5],[3,3,1],[4,3,2],[6,6,6],[1,1,1]],"winGold":120,)"
        R"("tumbleWinGold":0,"freeGold":0,"freeSpins":0,"gainedFreeSpins":0,"wonFreeSpins":false,)"
        R"("winCards":[[0,0],[0,1],[1,0],[1,1],[2,1]],"mul":40,"finalMul":40,"totalWinGold":120,)"
        R"("isScatter":false,"isFree":false,"isFu":false}]})");
}

TEST(MarshalJSON, AbsentAndEmptyListsAtEveryLevel) {
    ImagesItem item;
    item.Cards =
        std::vector<IntList>{std::nullopt, std::vector<int64_t>{}, std::vector<int64_t>{-7}};
    item.WinCards = std::vector<IntList>{};
    item.FreeSpins = -3;
    item.WonFreeSpins = true;
    item.IsScatter = true;
    item.IsFree = true;
    item.IsFu = true;
    // The longest integer text, 20 characters, which fills the writer's bound for an integer
    // exactly.
    item.Mul = std::numeric_limits<int64_t>::min();
    item.FinalMul = std::numeric_limits<int64_t>::max();
    item.FreeGold = 1.5e-7;
    std::string out;
    WriteImagesItem(out, item);
    EXPECT_EQ(out, R"({"cards":[null,[],[-7]],"winGold":0,"tumbleWinGold":0,"freeGold":1.5e-07,)"
                   R"("freeSpins":-3,"gainedFreeSpins":0,"wonFreeSpins":true,"winCards":[],)"
                   R"("mul":-9223372036854775808,"finalMul":9223372036854775807,"totalWinGold":0,)"
                   R"("isScatter":true,"isFree":true,"isFu":true})");

    CustomData data;
    data.SpinImage = std::vector<std::optional<ImagesItem>>{std::nullopt};
    data.Tw = 2.25;
    data.TotalWin = 1500000;
    data.Fsci = 4;
    data.Fsmi = -1;
    data.ScatterNum = 2;
    data.Idx = 5;
    EXPECT_EQ(MarshalJSON(data),
              R"({"tw":2.25,"sstw":0,"fsci":4,"fsmi":-1,"spinImage":[null],"scatterNum":2,)"
              R"("totalWin":1.5e+06,"Idx":5})");

    // The list is now present with no entries, which must stay distinct from [null] above and from
    // the null of a default Images.
    data.SpinImage = std::vector<std::optional<ImagesItem>>{};
    EXPECT_NE(MarshalJSON(data).find(R"("spinImage":[],)"), std::string::npos);
    EXPECT_EQ(MarshalJSON(Images{}), R"({"si":null})");
}

}  // namespace
}  // namespace kz4::json
