/*
 * Drives both UnmarshalJSON readers with literal texts and with text produced by MarshalJSON, then
 * checks the returned error text and the fields left in the target. The target is an in-out
 * argument, so many tests give it values first: that is how a kept field is told from one that was
 * reset. fullRecord supplies such a record, and it also serves as round-trip input and as the text
 * that gets cut short. ASSERT checks guard the dereferences of optional lists that follow them.
 */
#include "src/KZ4/json/unmarshal.h"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "src/KZ4/json/marshal.h"

namespace kz4::json {
namespace {

constexpr const char* exampleRecord =
    R"({"tw":0,"sstw":120,"fsci":0,"fsmi":0,"spinImage":null,"scatterNum":0,"totalWin":0,"Idx":0})";

constexpr const char* exampleScreen =
    R"({"cards":[[3,12,5],[3,3,1],[4,3,2],[6,6,6],[1,1,1]],"winGold":120,"tumbleWinGold":0,)"
    R"("freeGold":0,"freeSpins":0,"gainedFreeSpins":0,"wonFreeSpins":false,)"
    R"("winCards":[[0,0],[0,1],[1,0],[1,1],[2,1]],"mul":40,"finalMul":40,"totalWinGold":120,)"
    R"("isScatter":false,"isFree":false,"isFu":true})";

// A record with every field away from its zero value, screens included.
CustomData fullRecord() {
    ImagesItem screen;
    // Three kinds of entry in one list: filled, absent and present but empty. A reader or writer
    // that merged the last two would change the record.
    screen.Cards =
        std::vector<IntList>{std::vector<int64_t>{7, 1, 2}, std::nullopt, std::vector<int64_t>{}};
    screen.WinGold = 999999.5;
    screen.TumbleWinGold = 0.0001;
    screen.FreeGold = 2e-05;
    screen.FreeSpins = 12;
    screen.GainedFreeSpins = -1;
    screen.WonFreeSpins = true;
    screen.WinCards = std::vector<IntList>{};
    screen.Mul = 1234;
    screen.FinalMul = -5;
    screen.TotalWinGold = 1.5e+06;
    screen.IsScatter = true;
    screen.IsFree = true;
    screen.IsFu = true;

    CustomData data;
    // In doubles this sum is 0.30000000000000004, not 0.3, so a writer that rounds to fewer digits
    // fails the round trip.
    data.Tw = 0.1 + 0.2;
    data.Sstw = 120;
    data.Fsci = 3;
    data.Fsmi = 9;
    // The list mixes a full screen, an absent entry and a screen of defaults, which must come back
    // as three different things.
    data.SpinImage = std::vector<std::optional<ImagesItem>>{screen, std::nullopt, ImagesItem{}};
    data.ScatterNum = 2;
    data.TotalWin = 12.5;
    data.Idx = 1;
    return data;
}

TEST(UnmarshalJSON, ReadsTheWrittenLayout) {
    CustomData data;
    data.SpinImage.emplace();  // the text's null must not clear it
    ASSERT_EQ(UnmarshalJSON(exampleRecord, data), "");
    EXPECT_EQ(data.Sstw, 120);
    EXPECT_TRUE(data.SpinImage.has_value());

    ImagesItem item;
    ASSERT_EQ(UnmarshalJSON(exampleScreen, item), "");
    ASSERT_TRUE(item.Cards.has_value());
    ASSERT_EQ(item.Cards->size(), 5u);
    EXPECT_EQ(*(*item.Cards)[0], (std::vector<int64_t>{3, 12, 5}));
    ASSERT_TRUE(item.WinCards.has_value());
    EXPECT_EQ(*(*item.WinCards)[4], (std::vector<int64_t>{2, 1}));
    EXPECT_EQ(item.WinGold, 120);
    EXPECT_EQ(item.Mul, 40);
    EXPECT_TRUE(item.IsFu);
    EXPECT_FALSE(item.IsScatter);
}

TEST(UnmarshalJSON, RoundTripKeepsValuesAndListPresence) {
    CustomData empty;
    CustomData emptyLists;
    emptyLists.SpinImage.emplace();
    CustomData big;
    big.Tw = 1e21;
    // Equality treats -0.0 and 0.0 as the same, so comparing the records cannot notice a lost
    // sign; comparing the rewritten text can.
    big.Sstw = -0.0;
    // The smallest positive double; with 1e21 above it, this takes the reals well away from
    // everyday sizes.
    big.TotalWin = 5e-324;
    // Both ends of the 64-bit range must survive exactly; passing through a double would round the
    // maximum.
    big.Fsci = std::numeric_limits<int64_t>::min();
    big.Idx = std::numeric_limits<int64_t>::max();

    for (const CustomData& want : {empty, emptyLists, fullRecord(), big}) {
        std::string text = MarshalJSON(want);
        CustomData got;
        ASSERT_EQ(UnmarshalJSON(text, got), "") << text;
        EXPECT_EQ(got, want) << text;
        EXPECT_EQ(MarshalJSON(got), text);
    }
    CustomData negZero;
    ASSERT_EQ(UnmarshalJSON(R"({"tw":-0})", negZero), "");
    // The sign bit is tested because an equality check against -0.0 would also accept plain zero.
    EXPECT_TRUE(std::signbit(negZero.Tw));
}

TEST(UnmarshalJSON, TopLevelNullAndWhiteSpace) {
    // Starting from a full record makes a reset visible; a default record would look the same
    // either way.
    CustomData data = fullRecord();
    ASSERT_EQ(UnmarshalJSON(" \t\r\nnull\n ", data), "");
    EXPECT_EQ(data, fullRecord());

    CustomData spaced;
    ASSERT_EQ(UnmarshalJSON(" {\n\t\"fsci\" : 4 ,\r\n \"spinImage\" : [ null , { } ] }\n", spaced),
              "");
    EXPECT_EQ(spaced.Fsci, 4);
    ASSERT_TRUE(spaced.SpinImage.has_value());
    ASSERT_EQ(spaced.SpinImage->size(), 2u);
    EXPECT_FALSE((*spaced.SpinImage)[0].has_value());
    EXPECT_EQ((*spaced.SpinImage)[1], ImagesItem{});
}

TEST(UnmarshalJSON, KeysAreExactAfterEscapes) {
    CustomData data;
    data.Idx = 7;
    // Four near misses, two by case and two by a space inside the quotes, are all unknown keys, so
    // Idx stays 7.
    ASSERT_EQ(UnmarshalJSON(R"({"idx":1,"IDX":2," Idx":3,"Idx ":4})", data), "");
    EXPECT_EQ(data.Idx, 7);
    ASSERT_EQ(UnmarshalJSON(R"({"\u0049dx":5})", data), "");
    EXPECT_EQ(data.Idx, 5);
}

TEST(UnmarshalJSON, UnknownKeysAreSkippedWhole) {
    CustomData data;
    std::string text =
        R"({"tw":1,"extra":{"list":[1,[2,{"Idx":99}],"x"],"n":null,"b":true},)"
        R"("more":[[[]]],"s":"str","spinImage":[{"unknown":{"cards":[1]},"mul":3}],"Idx":6})";
    // Known keys placed after the unknown values are reached only if each skip ends at its own
    // closing bracket. The inner "cards":[1] would be an error if it were read as a screen's
    // field.
    ASSERT_EQ(UnmarshalJSON(text, data), "");
    EXPECT_EQ(data.Tw, 1);
    EXPECT_EQ(data.Idx, 6);
    ASSERT_TRUE(data.SpinImage.has_value());
    ASSERT_EQ(data.SpinImage->size(), 1u);
    EXPECT_EQ((*data.SpinImage)[0]->Mul, 3);
    EXPECT_FALSE((*data.SpinImage)[0]->Cards.has_value());

    // Nesting as deep as the reader's stack allows is refused, not followed.
    CustomData deep;
    const std::string bomb =
        "{\"tw\":2,\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
    // The brackets balance, so depth alone is the reason for refusal. Tw comes before the deep
    // value and therefore keeps 2. The exact limit is left open: 200 levels must pass and 100000
    // must fail.
    EXPECT_NE(UnmarshalJSON(bomb, deep), "");
    EXPECT_EQ(deep.Tw, 2);
    const std::string fine = "{\"x\":" + std::string(200, '[') + std::string(200, ']') + "}";
    EXPECT_EQ(UnmarshalJSON(fine, deep), "");
}

TEST(UnmarshalJSON, NullKeepsFieldAndListsAreReplaced) {
    CustomData data = fullRecord();
    ASSERT_EQ(UnmarshalJSON(R"({"tw":null,"spinImage":null,"Idx":null})", data), "");
    EXPECT_EQ(data, fullRecord());

    ASSERT_EQ(UnmarshalJSON(R"({"spinImage":[]})", data), "");
    ASSERT_TRUE(data.SpinImage.has_value());
    EXPECT_TRUE(data.SpinImage->empty());

    // A repeated key sets the field again; the later list replaces the earlier one.
    ASSERT_EQ(
        UnmarshalJSON(R"({"fsci":1,"fsci":2,"spinImage":[{}],"spinImage":[null,null]})", data), "");
    EXPECT_EQ(data.Fsci, 2);
    // Appending the second list to the first would give 3 entries instead of 2.
    EXPECT_EQ(data.SpinImage->size(), 2u);

    ImagesItem item;
    ASSERT_EQ(UnmarshalJSON(R"({"cards":[null,[],[1]],"winCards":[],"mul":null})", item), "");
    ASSERT_TRUE(item.Cards.has_value());
    EXPECT_FALSE((*item.Cards)[0].has_value());
    EXPECT_TRUE((*item.Cards)[1].has_value() && (*item.Cards)[1]->empty());
    EXPECT_TRUE(item.WinCards.has_value() && item.WinCards->empty());
}

TEST(UnmarshalJSON, CutOffRecordKeepsWhatWasRead) {
    // The two values set here differ from the full record's 1 and 12.5, so a field read past the
    // cut would show.
    CustomData data;
    data.Idx = 9;
    data.TotalWin = 4;
    std::string text = MarshalJSON(fullRecord());
    // Cut inside the first screen's "winGold" value: the fields before the screen are set, the
    // screen holds what was read of it, and the fields after keep their earlier values.
    std::string cut = text.substr(0, text.find("999999"));
    EXPECT_NE(UnmarshalJSON(cut, data), "");
    EXPECT_EQ(data.Tw, fullRecord().Tw);
    EXPECT_EQ(data.Fsmi, 9);
    ASSERT_TRUE(data.SpinImage.has_value());
    // The half-read screen is already in the list when the error is returned, while the two
    // entries after it were never reached.
    ASSERT_EQ(data.SpinImage->size(), 1u);
    EXPECT_EQ((*data.SpinImage)[0]->Cards, fullRecord().SpinImage->at(0)->Cards);
    EXPECT_EQ(data.TotalWin, 4);
    EXPECT_EQ(data.Idx, 9);
}

TEST(UnmarshalJSON, RejectsBadTextAndWrongKinds) {
    // Covers empty or unfinished text, trailing content, wrong top-level kinds, wrong field kinds
    // and broken syntax. Some numbers fail by form or range: 1e2 is refused for an integer field
    // although it equals 100, 9223372036854775808 is one above the 64-bit maximum, and 1e400
    // overflows a double. A null may stand for a whole inner list but not for an integer inside
    // one.
    const char* bad[] = {
        "",
        "   ",
        "{",
        R"({"tw":1}x)",
        R"({"tw":1} {})",
        "null null",
        "[]",
        "3",
        R"("text")",
        "true",
        R"({"tw":"1"})",
        R"({"tw":true})",
        R"({"tw":1e400})",
        R"({"fsci":1.5})",
        R"({"fsci":1e2})",
        R"({"fsci":9223372036854775808})",
        R"({"spinImage":{}})",
        R"({"spinImage":[1]})",
        R"({"spinImage":[[]]})",
        R"({"Idx":[]})",
        R"({"spinImage":[{"cards":[[1,null]]}]})",
        R"({"spinImage":[{"cards":[1]}]})",
        R"({"spinImage":[{"isFu":1}]})",
        R"({"spinImage":[{"mul":"2"}]})",
        R"({"tw":NaN})",
        R"({'tw':1})",
        R"({"tw":1,})",
    };
    for (const char* text : bad) {
        // A fresh record for each text, so nothing carries over from the previous case.
        CustomData data;
        EXPECT_NE(UnmarshalJSON(text, data), "") << text;
    }
    ImagesItem item;
    EXPECT_NE(UnmarshalJSON(R"({"winCards":[[1,2]],"isFree":"yes"})", item), "");
    ASSERT_TRUE(item.WinCards.has_value());  // read before the fault
    EXPECT_EQ(item.WinCards->size(), 1u);
}

}  // namespace
}  // namespace kz4::json
