/*
 * Tests the replies and record changes of GetInfo, GetFreeInfo and Heart against one registry
 * shared by the whole test program. Most tests take a fresh player from NewPlayer, write fields
 * straight into its record through Rec, then call the operation with that player's headers.
 * Refusals are recognised by the encoded size or bytes of the reply, not by an error field.
 */
#include "src/KZ4/method/info.h"

#include <gtest/gtest.h>

#include "src/KZ4/json/marshal.h"
#include "src/KZ4/method/bet_info.h"
#include "src/KZ4/method/method_testing.h"

namespace {

namespace dbo = game::dbo;
using kz4::method::testing::NewPlayer;

class Info : public testing::Test {
protected:
    static void SetUpTestSuite() {
        kz4::method::testing::InitTestLogger();
    }
};

TEST_F(Info, GetInfoRightAfterLogin) {
    auto p = NewPlayer();
    auto ret = kz4::method::GetInfo(kz4::method::testing::Players(), p.Headers(), {});
    EXPECT_EQ(ret.uid(), p.Uid);
    EXPECT_EQ(ret.balance(), 100000);
    EXPECT_EQ(ret.bet(), 2);
    EXPECT_EQ(ret.freespcount(), 0);
    EXPECT_EQ(ret.buybonus(), 20);
    EXPECT_EQ(ret.rate(), 10);
    EXPECT_EQ(ret.currency(), "USD");
    EXPECT_EQ(ret.pic(), "");
    EXPECT_EQ(ret.customdata(), "");
    EXPECT_EQ(ret.select(), 0);
    EXPECT_FALSE(ret.has_betoption());
    EXPECT_EQ(ret.betinfo(), kz4::method::BetInfo);
}

TEST_F(Info, BetInfoLayout) {
    const std::string_view b = kz4::method::BetInfo;
    // The size counts bytes, not characters: the peso sign looked for below takes three bytes in
    // UTF-8.
    EXPECT_EQ(b.size(), 4539u);
    EXPECT_EQ(b.substr(0, 2), "\n{");
    EXPECT_EQ(b.substr(1, 24), "{\n            \"Betdx\": {");
    EXPECT_EQ(b.substr(b.size() - 11), "\n        }\n");
    EXPECT_NE(b.find("\"symbol\": \"₱\""), std::string_view::npos);
    EXPECT_NE(b.find("\"params\": \"{}\""), std::string_view::npos);
}

TEST_F(Info, PurchaseCancelledOnlyWhenNeitherBalanceCoversIt) {
    struct Case {
        double balance;
        int64_t wantFreeSp;
    };

    // One purchase at the fresh player's bet of 2 costs 2 * 20 = 40. A balance of 30 falls short
    // and cancels it, while exactly 40 still covers it, which pins the strict comparison in
    // GetInfo.
    for (const Case c : {Case{30, 0}, Case{40, 1}}) {
        auto p = NewPlayer();
        dbo::Set(p.Rec->FreeSpCount, 1);
        dbo::Set(p.Rec->SpinType, 2);
        dbo::Set(p.Rec->Balance, c.balance);
        kz4::method::GetInfo(kz4::method::testing::Players(), p.Headers(), {});
        EXPECT_EQ(dbo::Get(p.Rec->FreeSpCount), c.wantFreeSp) << c.balance;
        EXPECT_EQ(dbo::Get(p.Rec->SpinType), 2) << "the spin type is not touched";
    }
}

TEST_F(Info, RefusedRequestsGetEmptyReplies) {
    auto p = NewPlayer();
    // The copy shares Rec with p, so changing its Token alters only the header sent; the record
    // keeps the token it was given at login.
    auto wrongToken = p;
    wrongToken.Token = "other";
    // In order: a foreign game type, a wrong token, and no uid at all. Zero bytes means that no
    // field was set.
    for (const auto& h : {p.Headers("KZ5"), wrongToken.Headers(), utils::Header{}}) {
        EXPECT_EQ(kz4::method::GetInfo(kz4::method::testing::Players(), h, {}).ByteSizeLong(), 0u);
        EXPECT_EQ(kz4::method::GetFreeInfo(kz4::method::testing::Players(), h, {}).ByteSizeLong(),
                  0u);
    }
}

TEST_F(Info, GetFreeInfoReportsQueuedScreensAndBalanceAlone) {
    auto p = NewPlayer();
    EXPECT_EQ(
        kz4::method::GetFreeInfo(kz4::method::testing::Players(), p.Headers(), {}).ByteSizeLong(),
        0u)
        << "Status 0";

    kz4::json::CustomData cd;
    kz4::json::ImagesItem screen;
    screen.Cards = kz4::json::Grid(std::vector<kz4::json::IntList>{std::vector<int64_t>{13, 1, 2}});
    screen.WinCards = kz4::json::Grid(std::vector<kz4::json::IntList>{});
    cd.SpinImage = kz4::json::ImagesList(std::vector<std::optional<kz4::json::ImagesItem>>{screen});
    // Stored beside the screens but missing from the expected reply, which carries SpinImage
    // alone.
    cd.ScatterNum = 1;
    dbo::Set(p.Rec->Data, kz4::json::MarshalJSON(cd));
    dbo::Set(p.Rec->Status, 1);
    dbo::Set(p.Rec->RealBalance, 12.5);

    auto ret = kz4::method::GetFreeInfo(kz4::method::testing::Players(), p.Headers(), {});
    kz4::json::Images want;
    want.Si = cd.SpinImage;
    EXPECT_EQ(ret.spinlist(), kz4::json::MarshalJSON(want));
    EXPECT_EQ(ret.status(), 1);
    EXPECT_EQ(ret.bet(), 2);
    EXPECT_EQ(ret.balance(), 100000);
    // GetInfo adds RealBalance and reports 100012.5, GetFreeInfo reports 100000. The difference of
    // 12.5 is exact in binary floating point, so plain equality works.
    EXPECT_EQ(kz4::method::GetInfo(kz4::method::testing::Players(), p.Headers(), {}).balance() -
                  ret.balance(),
              12.5);
}

TEST_F(Info, HeartbeatAlwaysEncodesAsTwoBytes) {
    auto p = NewPlayer();
    auto wrongToken = p;
    wrongToken.Token = "nope";
    for (const auto& h : {p.Headers(), wrongToken.Headers(), p.Headers("other"), utils::Header{}}) {
        auto ret = kz4::method::Heart(kz4::method::testing::Players(), h, {});
        // Byte 0x12 is the tag of field 2 with a length-delimited value, and 0x00 is its length,
        // the empty info. A code of 0 is the default and is not encoded. The explicit length 2
        // keeps the string from ending at the zero byte.
        EXPECT_EQ(ret.SerializeAsString(), std::string("\x12\x00", 2));
    }
}

TEST_F(Info, HeartbeatRenewsARecordItNames) {
    utils::Header h;
    // No token is sent, so the heartbeat is refused, yet the record must exist afterwards. The uid
    // lies below the range NewPlayer counts up from, so no other test's player has registered it.
    h.Fields = {{"uid", "555001"}, {"gt", "KZ4"}};
    kz4::method::Heart(kz4::method::testing::Players(), h, {});
    EXPECT_TRUE(kz4::method::testing::Players().HasSlot("KZ4", "555001"));
}

}  // namespace
