/*
 * Pins the exact text of the two message builders: Sprintf expands a template with printf-like
 * verbs, while Sprint joins a plain list of values. The expected strings look like those of Go's
 * fmt package, down to the markers for missing, surplus and unknown verbs, so a mismatched
 * argument shows up in the message.
 */
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "lib/qel-server-core/core/flog/flog.h"

namespace {

using core::flog::Sprint;
using core::flog::Sprintf;

TEST(TemplateMessage, ExpandsVerbs) {
    struct Case {
        std::string Got;
        std::string Want;
    };

    const std::string gt = "KZ4";
    const Case cases[] = {
        {Sprintf("服务器(%s)启动: %s------------------", "kz4", ":8080"),
         "服务器(kz4)启动: :8080------------------"},
        {Sprintf("\n服务启动时间: %d秒---------", int64_t{3}), "\n服务启动时间: 3秒---------"},
        {Sprintf("buy bet err %s %f %f", gt, 1.5, 30), "buy bet err KZ4 1.500000 30.000000"},
        {Sprintf("bet error %v", 0.1), "bet error 0.1"},
        {Sprintf("%v|%+v|%v|%v", uint8_t{7}, -3, true, std::runtime_error("bad")), "7|-3|true|bad"},
        {Sprintf("%.2f|%5d|%-4s|%05d|%x|%q", 2.345, 42, "ab", -42, 255, "hi"),
         "2.35|   42|ab  |-0042|ff|\"hi\""},
        {Sprintf("100%% of %d", 5), "100% of 5"},
        {Sprintf("%s|%s", static_cast<const char*>(nullptr), "x"), "<nil>|x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.Got, c.Want);
    }
}

TEST(TemplateMessage, WithoutValuesTheTemplateIsTheMessage) {
    EXPECT_EQ(Sprintf("GetInfo uid error \n"), "GetInfo uid error \n");
    // Without values the template is not scanned, so %% stays doubled here, whereas %% in a
    // template that has a value yields a single sign.
    EXPECT_EQ(Sprintf("100%% %d %s"), "100%% %d %s");
}

TEST(TemplateMessage, MismatchedValuesAreShownNotDropped) {
    EXPECT_EQ(Sprintf("%d and %d", 1), "1 and %!d(MISSING)");
    EXPECT_EQ(Sprintf("x", 1, "a"), "x%!(EXTRA int=1, string=a)");
    EXPECT_EQ(Sprintf("%z", 1), "%!z(int=1)");
    // The closing % consumes nothing, so the value 1 is left over and gets its own EXTRA marker.
    EXPECT_EQ(Sprintf("end %", 1), "end %!(NOVERB)%!(EXTRA int=1)");
}

TEST(TemplateMessage, RealNumbersInDefaultForm) {
    struct Case {
        double V;
        const char* Want;
    };

    // The exponent form starts at 1e6 and again below 0.0001: 123456 stays plain while 1234567
    // becomes 1.234567e+06.
    const Case cases[] = {
        {0, "0"},           {1.5, "1.5"},
        {100, "100"},       {123456, "123456"},
        {1e6, "1e+06"},     {1234567, "1.234567e+06"},
        {0.0001, "0.0001"}, {0.00001, "1e-05"},
        {-2.25, "-2.25"},   {0.1 + 0.2, "0.30000000000000004"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Sprintf("%v", c.V), c.Want) << c.V;
    }
}

TEST(ListMessage, SpaceOnlyBetweenTwoNonTexts) {
    EXPECT_EQ(Sprint("token error", "1001", "KZ4"), "token error1001KZ4");
    EXPECT_EQ(Sprint("read body error", std::runtime_error("unexpected EOF")),
              "read body errorunexpected EOF");
    // Only the pairs 1, 2 and 3.5, true have no text on either side, so just these get a space.
    EXPECT_EQ(Sprint("n", 1, 2, "m", 3.5, true), "n1 2m3.5 true");
    EXPECT_EQ(Sprint("unmarshal customData error"), "unmarshal customData error");
}

}  // namespace
