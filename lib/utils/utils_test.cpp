/*
 * Checks the helpers against fixed expected values, chosen mainly at the borders where a result
 * changes. Text, rounding and header tests call the functions directly, while others read the real
 * clock, write files in the temporary directory or open a socket on the loopback address. Where a
 * later line needs an earlier success, ASSERT stops the test; elsewhere EXPECT lets the remaining
 * cases run.
 */
#include "lib/utils/utils.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "lib/utils/digest.h"
#include "lib/utils/envelope.h"
#include "lib/utils/listen.h"

namespace {

TEST(GenOrderID, UidFollowedByBase32Milliseconds) {
    EXPECT_EQ(utils::GenOrderIDAt("100001", 1700000000123), "1000011hf7uaq3r");
    EXPECT_EQ(utils::GenOrderIDAt("7", 0), "70");
    // 31 is the largest value with one digit, and 32 the first that needs two.
    EXPECT_EQ(utils::GenOrderIDAt("", 31), "v");
    EXPECT_EQ(utils::GenOrderIDAt("", 32), "10");
}

TEST(GenOrderID, SameMillisecondSameText) {
    // Two calls share a text exactly when they read the same millisecond.
    for (int i = 0; i < 100; ++i) {
        const int64_t before = utils::NowUnixMillis();
        const std::string a = utils::GenOrderID("100001");
        const std::string b = utils::GenOrderID("100001");
        // Both ids were made between two equal clock readings, so they share that millisecond. If
        // the clock ticked in between, the attempt proves nothing and the loop tries again.
        if (utils::NowUnixMillis() == before) {
            EXPECT_EQ(a, b);
            EXPECT_EQ(a, utils::GenOrderIDAt("100001", before));
            return;
        }
    }
    GTEST_SKIP() << "the clock ticked during every attempt";
}

TEST(Rounding, HalvesAwayFromZero) {
    struct Case {
        double in;
        int decimals;
        double want;
    };

    // The halves here are exact in binary, even after scaling (1.25 becomes 12.5). A decimal such
    // as 1.005 is stored slightly below its written value and would not test a true half.
    const Case cases[] = {
        {2.5, 0, 3}, {-2.5, 0, -3}, {1.25, 1, 1.3}, {-1.25, 1, -1.3}, {0.5, 0, 1}, {0.49, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utils::RoundFloat(c.in, c.decimals), c.want) << c.in << " " << c.decimals;
    }
}

TEST(Rounding, NineDecimalPlaces) {
    EXPECT_EQ(utils::ParseFloat64(0.0000000005), 0.000000001);
    EXPECT_EQ(utils::ParseFloat64(-0.0000000005), -0.000000001);
    EXPECT_EQ(utils::ParseFloat64(0.00000000025), 0);
    // The sum is slightly above 0.3 in binary; rounding at nine places brings it to the same
    // double as the literal.
    EXPECT_EQ(utils::ParseFloat64(0.1 + 0.2), 0.3);
    EXPECT_EQ(utils::ParseFloat64(12.5), 12.5);
    // NaN is unequal even to itself, so EXPECT_EQ could not check it.
    EXPECT_TRUE(std::isnan(utils::ParseFloat64(std::nan(""))));
    // Values whose scaling would overflow stay as they are instead of becoming infinite.
    EXPECT_EQ(utils::ParseFloat64(1e300), 1e300);
    EXPECT_EQ(utils::ParseFloat64(-1e300), -1e300);
    EXPECT_EQ(utils::ParseFloat64(std::numeric_limits<double>::max()),
              std::numeric_limits<double>::max());
    // An infinite input is not finite, so it skips the overflow guard and goes through the
    // rounding, which leaves it infinite.
    EXPECT_TRUE(std::isinf(utils::ParseFloat64(std::numeric_limits<double>::infinity())));
}

TEST(HeaderAccessors, NamesMatchWithoutCaseFirstValueWins) {
    utils::Header h;
    // "UID" and "uid" name the same header; the earlier entry must win, so "second" is not
    // returned.
    h.Fields = {{"UID", "100001"}, {"Gt", "KZ4"}, {"TOKEN", "abc"}, {"uid", "second"}};
    EXPECT_EQ(utils::GetUid(h), "100001");
    EXPECT_EQ(utils::GetGameType(h), "KZ4");
    EXPECT_EQ(utils::GetToken(h), "abc");
    EXPECT_EQ(utils::GetUid(utils::Header{}), "");
}

TEST(HeaderAccessors, AnOverlongUidOrGameTypeIsNoUid) {
    // One value sits exactly on the limit and the other one byte over it; the cases put each of
    // them in either header.
    const std::string longest(utils::MaxIdentityBytes, '7');
    const std::string over(utils::MaxIdentityBytes + 1, '7');

    const struct {
        std::string Uid, Gt, Want;
    } cases[] = {
        {longest, "KZ4", longest},
        {over, "KZ4", ""},
        {"100001", over, ""},
        {"100001", longest, "100001"},
    };

    for (const auto& c : cases) {
        utils::Header h;
        h.Fields = {{"uid", c.Uid}, {"gt", c.Gt}};
        EXPECT_EQ(utils::GetUid(h), c.Want) << c.Uid.size() << " " << c.Gt.size();
    }
}

TEST(LogSafe, EscapesQuotesAndBrokenBytesAndCutsLongText) {
    // In the broken text, 0xff asks for four bytes with three left, and 0xc3 is followed by a
    // newline instead of a continuation byte, so each is escaped alone. The last case loses 300 -
    // 256 = 44 bytes.
    const std::pair<std::string, std::string> cases[] = {
        {"/kz4/slot/spin", "/kz4/slot/spin"},
        {"/a\"b\\c", "/a\\\"b\\\\c"},
        {"/服务", "/服务"},
        {"/\xff\xc3\n", "/\\xff\\xc3\\x0a"},
        {std::string(300, 'a'), std::string(256, 'a') + "...(44 bytes cut)"},
    };
    for (const auto& [in, want] : cases) {
        EXPECT_EQ(utils::LogSafe(in), want) << in.substr(0, 40);
    }
}

TEST(ValidUTF8, AcceptsTextRejectsBrokenSequences) {
    EXPECT_TRUE(utils::ValidUTF8("100001"));
    EXPECT_TRUE(utils::ValidUTF8("服务异常 ₱ ฿"));
    EXPECT_FALSE(utils::ValidUTF8("\xff"));
    EXPECT_FALSE(utils::ValidUTF8("\xc3"));          // cut short
    EXPECT_FALSE(utils::ValidUTF8("\xc0\xaf"));      // overlong
    EXPECT_FALSE(utils::ValidUTF8("\xed\xa0\x80"));  // surrogate
}

TEST(TryCatch, HandsTheFaultToTheCatchFunction) {
    std::string seen;
    utils::TryCatch([] { throw std::runtime_error("boom"); },
                    [&](std::exception_ptr fault) { seen = utils::FaultText(fault); });
    EXPECT_EQ(seen, "boom");

    bool called = false;
    utils::TryCatch([] {}, [&](std::exception_ptr) { called = true; });
    EXPECT_FALSE(called);
    // Without a catch function the fault is only reported: logged with its text, the stack on
    // standard error, and TryCatch returns normally.
    testing::internal::CaptureStdout();
    // Both streams are captured because the log line may appear on either one; the call stack must
    // be on standard error.
    testing::internal::CaptureStderr();
    utils::TryCatch([] { throw std::runtime_error("only reported"); }, nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE((out + err).find("执行异常only reported"), std::string::npos) << out << err;
    // Needs a build in which Boost.Stacktrace can resolve function names. The match may also come
    // from the test's own frame, since its generated name contains the same word.
    EXPECT_NE(err.find("TryCatch"), std::string::npos) << "no call stack: " << err;
}

}  // namespace

namespace utils {
namespace {

TEST(Sha256, KnownDigestsOfBytesAndFiles) {
    EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    EXPECT_EQ(Sha256Hex("abc"), abc);

    // The process id keeps test runs going on at the same time from sharing a file.
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("kz4_sha_" + std::to_string(::getpid()));
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is read.
    std::ofstream(file, std::ios::binary) << "abc";
    const Result<std::string> read = FileSha256(file);
    // Removed before the assertions, so a failure leaves nothing behind, and the same path then
    // serves as the missing file.
    std::filesystem::remove(file);
    // Dereferencing a failed Result would throw, so the test stops here first.
    ASSERT_TRUE(read.Ok()) << read.Error();
    EXPECT_EQ(*read, abc);
    const Result<std::string> missing = FileSha256(file);
    ASSERT_FALSE(missing.Ok());
    EXPECT_NE(missing.Error().find(file.string()), std::string::npos) << missing.Error();

    // Longer than the read buffer, so the digest spans several reads.
    std::ofstream(file, std::ios::binary) << std::string(100000, 'a');
    // 100000 bytes arrive as 65536 and then 34464.
    const Result<std::string> longer = FileSha256(file);
    std::filesystem::remove(file);
    ASSERT_TRUE(longer.Ok()) << longer.Error();
    EXPECT_EQ(*longer, "6d1cf22d7cc09b085dfc25ee1a1f3ae0265804c607bc2074ad253bcc82fd81ee");
}

// A port outside 0-65535 or not a number is refused before the resolver sees it: the resolver
// would bind a large number modulo 65536 ("99999" on 34463).
TEST(OpenListener, RefusesPortsThatAreNoPortNumber) {
    // 65536 is the first number past the range. "-1" and "8x" fail the digit check, and "1000000"
    // is refused for its length before any conversion.
    for (const std::string listen : {"127.0.0.1:99999", "127.0.0.1:65536", "127.0.0.1:-1",
                                     "127.0.0.1:8x", "127.0.0.1:1000000"}) {
        // Declared before the acceptor, so it is destroyed after it; the acceptor must not outlive
        // its context.
        boost::asio::io_context ctx;
        boost::asio::ip::tcp::acceptor acceptor(ctx);
        const Status opened = OpenListener(acceptor, listen);
        EXPECT_FALSE(opened.Ok()) << listen;
        EXPECT_EQ(opened.Error(), "invalid port " + listen.substr(listen.rfind(':') + 1)) << listen;
        // The port is checked before the acceptor is opened, so a refusal leaves it closed.
        EXPECT_FALSE(acceptor.is_open()) << listen;
    }
    boost::asio::io_context ctx;
    boost::asio::ip::tcp::acceptor acceptor(ctx);
    const Status opened = OpenListener(acceptor, "127.0.0.1:0");  // any free port
    ASSERT_TRUE(opened.Ok()) << opened.Error();
    // The system replaces the requested 0 with the port it chose, which shows that the bind took
    // place.
    EXPECT_NE(acceptor.local_endpoint().port(), 0);
}

}  // namespace
}  // namespace utils
