/*
 * Checks the limit on repeated log entries, first on Sampler alone and then through the whole
 * logger. The Sampler tests pass the second in by hand, so Admit and Expire can be followed count
 * by count. The logger tests write to files in a temporary directory and take the second from a
 * fake clock, then compare the written lines with the drop counts. That clock is a global shared
 * by the logger tests, so each sets it before calling initLogger.
 */
#include <regex>
#include <source_location>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/qel-server-core/core/flog/flog.h"
#include "lib/qel-server-core/core/flog/flog_testing.h"
#include "lib/qel-server-core/core/flog/internal.h"

namespace {

using core::flog::Level;
using core::flog::Log;
using core::flog::Output;
using core::flog::Sampler;
using core::flog::testing::ReadFile;
using core::flog::testing::SplitLines;
using core::flog::testing::TempDir;
using ::testing::EndsWith;
using ::testing::HasSubstr;

// The location is that of the current() call inside this body, so repeated calls give the same
// site and therefore the same sampling key; siteB differs by its line.
std::source_location siteA() {
    return std::source_location::current();
}

std::source_location siteB() {
    return std::source_location::current();
}

int admitted(Sampler& s,
             Level level,
             const std::source_location& loc,
             const char* text,
             int n,
             int64_t now) {
    int passed = 0;
    for (int i = 0; i < n; ++i) {
        passed += s.Admit(level, loc, text, now) ? 1 : 0;
    }
    return passed;
}

TEST(Sampler, FirstBurstOfEachSecondPassesPerLevelSiteAndText) {
    Sampler s(3);
    EXPECT_EQ(admitted(s, Level::Error, siteA(), "bad body", 10, 100), 3);
    // Another level, call site or text is another key with a burst of its own.
    EXPECT_EQ(admitted(s, Level::Warn, siteA(), "bad body", 10, 100), 3);
    EXPECT_EQ(admitted(s, Level::Error, siteB(), "bad body", 10, 100), 3);
    EXPECT_EQ(admitted(s, Level::Error, siteA(), "no uid", 10, 100), 3);
    // The next second starts a fresh burst.
    EXPECT_EQ(admitted(s, Level::Error, siteA(), "bad body", 10, 101), 3);
}

TEST(Sampler, EachEndedSecondsDropsAreReportedOnce) {
    Sampler s(2);
    admitted(s, Level::Error, siteA(), "bad body", 5, 100);  // 3 dropped in second 100
    admitted(s, Level::Warn, siteB(), "quiet", 2, 100);      // none dropped
    // Expire treats a second as ended only when it is less than now, and 100 < 100 is false, so
    // the entry keeps its 3 drops.
    EXPECT_TRUE(s.Expire(100).empty()) << "second 100 has not ended";

    admitted(s, Level::Error, siteA(), "bad body", 4, 101);  // 2 dropped in second 101
    // Second 100's drops were carried over when 101 began; 101's are reported when it ends.
    auto reports = s.Expire(101);
    // The quiet warning's second has ended too, but with no drops its key is erased without a
    // report.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].Dropped, 3);
    EXPECT_EQ(reports[0].Lvl, Level::Error);
    EXPECT_EQ(reports[0].Text, "bad body");
    EXPECT_EQ(reports[0].Line, static_cast<int>(siteA().line()));

    // Expire(101) cleared the 3 carried drops, so only the 2 from second 101 are left; reporting
    // them also erases the key.
    reports = s.Expire(102);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].Dropped, 2);
    EXPECT_TRUE(s.Expire(103).empty());
    // A key forgotten after a quiet second starts over with a full burst.
    EXPECT_EQ(admitted(s, Level::Error, siteA(), "bad body", 3, 104), 2);
}

TEST(Sampler, ConcurrentLoggersShareOneBurst) {
    Sampler s(100);
    std::atomic<int> passed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // All threads use second 7, so the 4 * 500 = 2000 offers share one key: 100 pass and 1900
        // are dropped.
        threads.emplace_back([&] { passed += admitted(s, Level::Error, siteA(), "x", 500, 7); });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(passed.load(), 100);
    const auto reports = s.Expire(8);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].Dropped, 1900);
}

// Moves only when a test stores to it, so a slow run cannot slip into a new second and gain a
// fresh burst.
std::atomic<int64_t> fakeSecond{1000};

int64_t fakeClock() {
    return fakeSecond.load();
}

// time TAB level TAB caller TAB message
const std::regex productionLine(
    R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\t(DEBUG|INFO|WARN|ERROR)\tgid: -?\d+ \S+:\d+\t.*$)");

TEST(SampledLogger, KeepsTheBurstWithStacksReportsTheRestInOneLineAndCountsPerOutput) {
    TempDir dir;
    core::core_conf::LogConfig cfg;
    cfg.Stdout = dir / "console.log";
    cfg.Level = "error";
    cfg.BurstPerSecond = 2;
    cfg.LogFileConfig.Enable = true;
    cfg.LogFileConfig.Filename = dir / "app.log";
    cfg.LogFileConfig.Level = "warn";
    core::flog::Tuning tuning;
    tuning.SampleClock = &fakeClock;
    fakeSecond = 1000;
    core::flog::initLogger(cfg, "/srv/game/src/kz4", tuning);

    for (int i = 0; i < 7; ++i) {
        Log.Errorf("unmarshal body error uid %d", i);  // one template: one key
    }
    // The report in app.log carries just "token error", the first value of the list. Two of these
    // four are dropped, and only the file counts them because the console starts at error level.
    for (int i = 0; i < 4; ++i) {
        Log.Warn("token error", "1000", "KZ4");
    }
    Log.Errorf("another fault");
    fakeSecond = 1001;
    core::flog::reportDropped(fakeClock());

    // The console (error level) saw 7 + 1 errors and dropped 5; the file also saw the warnings.
    EXPECT_EQ(core::flog::DroppedLines(Output::Console), 5);
    EXPECT_EQ(core::flog::DroppedLines(Output::File), 5 + 2);
    EXPECT_EQ(core::flog::DroppedLines(Output::Kafka), 0);

    std::vector<std::string> entries;
    int stackLines = 0;
    for (const auto& line : SplitLines(ReadFile(dir / "console.log"))) {
        if (std::regex_match(line, productionLine)) {
            entries.push_back(line);
        } else {
            // Stack frames follow their entry on lines without a timestamp, which fail the pattern
            // and are counted here.
            ++stackLines;
        }
    }
    // Two of the seven errors, the other fault and one report make four.
    ASSERT_EQ(entries.size(), 4u) << ReadFile(dir / "console.log");
    EXPECT_THAT(entries[0], EndsWith("\tunmarshal body error uid 0"));
    EXPECT_THAT(entries[1], EndsWith("\tunmarshal body error uid 1"));
    EXPECT_THAT(entries[2], EndsWith("\tanother fault"));
    // The report keeps the layout, the level and the call site of the entries it stands for.
    EXPECT_THAT(entries[3], HasSubstr("\tERROR\t"));
    EXPECT_THAT(entries[3], HasSubstr("sample_test.cpp:"));
    EXPECT_THAT(entries[3], EndsWith("\tunmarshal body error uid %d … 5 similar entries dropped"));
    // Three errors were written, and a stack takes two lines per frame, so one frame each already
    // gives 6.
    EXPECT_GE(stackLines, 6) << "each written error carries its stack";

    const std::string file = ReadFile(dir / "app.log");
    EXPECT_THAT(file, HasSubstr("\tWARN\t"));
    EXPECT_THAT(file, HasSubstr("\ttoken error … 2 similar entries dropped\n"));
    EXPECT_THAT(file, HasSubstr("\tunmarshal body error uid %d … 5 similar entries dropped\n"));
}

TEST(SampledLogger, CloseReportsTheCurrentSecondsDrops) {
    TempDir dir;
    core::core_conf::LogConfig cfg;
    cfg.Stdout = dir / "console.log";
    cfg.BurstPerSecond = 1;
    cfg.LogFileConfig.Enable = true;
    cfg.LogFileConfig.Filename = dir / "app.log";
    core::flog::Tuning tuning;
    tuning.SampleClock = &fakeClock;
    fakeSecond = 5000;
    core::flog::initLogger(cfg, "/srv/game/src/kz4", tuning);
    for (int i = 0; i < 3; ++i) {
        Log.Infof("flood");
    }
    // The clock still stands at 5000, so the 2 drops have to be reported by Close itself, without
    // waiting for the second to end.
    core::flog::Close();
    Log.Infof("after close");
    const std::string file = ReadFile(dir / "app.log");
    EXPECT_THAT(file, HasSubstr("\tflood … 2 similar entries dropped\n"));
    EXPECT_THAT(file, ::testing::Not(HasSubstr("after close")));
    EXPECT_THAT(ReadFile(dir / "console.log"), HasSubstr("\tafter close\n"));
}

}  // namespace
