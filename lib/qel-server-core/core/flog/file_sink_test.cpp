/*
 * Checks the rotating log file through what it leaves on disk: which names a directory holds, what
 * the files contain and which reason a refused write returns. The fixture hands every log file a
 * temporary directory, a small byte limit and a stepping clock, so rotations come after a few
 * short lines and get predictable names. Rotated files are deleted and compressed on another
 * thread, so the tests that look at rotated files call WaitCleanup before they list the directory.
 * Two plain tests cover backup naming and the reading of the configuration without opening a file.
 */
#include "lib/qel-server-core/core/flog/file_sink.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include "lib/qel-server-core/core/flog/flog_testing.h"

namespace {

namespace fs = std::filesystem;
using core::flog::BackupName;
using core::flog::Clock;
using core::flog::RotatingFile;
using core::flog::RotatingFileOptions;
using core::flog::testing::ReadFile;
using core::flog::testing::ScopedTz;
using core::flog::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// 2024-05-01 10:00:00.123 UTC
const Clock::time_point may1 = Clock::from_time_t(1714557600) + std::chrono::milliseconds(123);

// A clock that moves one second forward at every reading, so each rotation gets its own name.
struct SteppingClock {
    // Shared by pointer because std::function stores a copy of the clock: all copies advance one
    // counter, so two log files opened in one test can't reuse a time.
    std::shared_ptr<std::atomic<int64_t>> Ticks = std::make_shared<std::atomic<int64_t>>(0);

    // fetch_add returns the value before the increment, so the first reading is may1 itself and
    // the second is 10:00:01.123.
    Clock::time_point operator()() const {
        return may1 + std::chrono::seconds(Ticks->fetch_add(1));
    }
};

std::vector<std::string> names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        out.push_back(e.path().filename().string());
    }
    // Directory iteration has no defined order. After sorting, rotated names come before app.log,
    // because '-' sorts below '.'.
    std::sort(out.begin(), out.end());
    return out;
}

std::string gunzip(const std::string& path) {
    gzFile gz = gzopen(path.c_str(), "rb");
    if (gz == nullptr) {
        return "<not gzip>";
    }
    std::string out;
    char buf[4096];
    int n = 0;
    // gzread returns 0 at the end and -1 on an error. Both end the loop, and the text read until
    // then is returned.
    while ((n = gzread(gz, buf, sizeof(buf))) > 0) {
        out.append(buf, static_cast<size_t>(n));
    }
    gzclose(gz);
    return out;
}

class RotatingFileTest : public ::testing::Test {
protected:
    RotatingFileOptions options(int64_t maxBytes) {
        RotatingFileOptions o;
        o.Filename = dir / "app.log";
        o.MaxBytes = maxBytes;
        o.Now = clock;
        return o;
    }

    TempDir dir;
    SteppingClock clock;
};

TEST(BackupNameTest, NameTimeInUtcOrLocalBeforeTheExtension) {
    // POSIX zone strings count hours west of Greenwich, so "JST-9" is nine hours ahead of UTC and
    // 10:00 becomes 19:00.
    ScopedTz tz("JST-9");
    EXPECT_EQ(BackupName("/var/log/app.log", may1, false),
              "/var/log/app-2024-05-01T10-00-00.123.log");
    EXPECT_EQ(BackupName("/var/log/app.log", may1, true),
              "/var/log/app-2024-05-01T19-00-00.123.log");
    // Only the last dot starts the extension; a name without a directory or extension gets "./" in
    // front and the time at its end.
    EXPECT_EQ(BackupName("logs/my.app.txt", may1, false),
              "logs/my.app-2024-05-01T10-00-00.123.txt");
    EXPECT_EQ(BackupName("server", may1, false), "./server-2024-05-01T10-00-00.123");
}

TEST(FileOptions, MaxSizeIsMegabytesZeroMeaningHundred) {
    core::core_conf::LogFileOptions cfg;
    cfg.Filename = "/var/log/kz4.log";
    EXPECT_EQ(core::flog::FileOptionsFromConfig(cfg).MaxBytes, 100 * 1048576);
    cfg.MaxSize = 3;
    EXPECT_EQ(core::flog::FileOptionsFromConfig(cfg).MaxBytes, 3 * 1048576);
    cfg.Filename.clear();
    const std::string fallback = core::flog::FileOptionsFromConfig(cfg).Filename;
    // The program's name depends on how the test is built, so only the suffix and the directory
    // are checked.
    EXPECT_TRUE(fallback.ends_with(".log")) << fallback;
    EXPECT_EQ(fs::path(fallback).parent_path(), fs::temp_directory_path());
}

TEST_F(RotatingFileTest, RotatesBeforeALineThatWouldPassTheLimit) {
    RotatingFile f(options(25));
    EXPECT_EQ(f.Write("first  line\n"), "");  // 12 bytes
    EXPECT_EQ(f.Write("second line\n"), "");  // 24: still fits
    EXPECT_EQ(f.Write("third  line\n"), "");  // 36 would not fit
    f.WaitCleanup();
    EXPECT_THAT(names(dir.Path), ElementsAre("app-2024-05-01T10-00-00.123.log", "app.log"));
    EXPECT_EQ(ReadFile(dir / "app-2024-05-01T10-00-00.123.log"), "first  line\nsecond line\n");
    EXPECT_EQ(ReadFile(dir / "app.log"), "third  line\n");
}

TEST_F(RotatingFileTest, LocalTimeNames) {
    ScopedTz tz("JST-9");
    auto o = options(12);
    o.LocalTime = true;
    RotatingFile f(o);
    // Each line is 11 bytes, so the second would make 22 against a limit of 12 and forces one
    // rotation.
    EXPECT_EQ(f.Write("first line\n"), "");
    EXPECT_EQ(f.Write("next  line\n"), "");
    f.WaitCleanup();
    EXPECT_THAT(names(dir.Path), ElementsAre("app-2024-05-01T19-00-00.123.log", "app.log"));
}

TEST_F(RotatingFileTest, FirstLineAppendsToAFileItStillFitsIn) {
    std::ofstream(dir / "app.log") << "old\n";
    {
        // 4 bytes already in the file plus 5 make 9, within the limit of 10. Leaving the block
        // closes the file, so the next object must take its size from the disk.
        RotatingFile f(options(10));
        EXPECT_EQ(f.Write("new1\n"), "");
    }
    EXPECT_THAT(names(dir.Path), ElementsAre("app.log"));
    EXPECT_EQ(ReadFile(dir / "app.log"), "old\nnew1\n");
    RotatingFile f(options(10));
    EXPECT_EQ(f.Write("new2\n"), "");  // 14 bytes would not fit: rotated first
    f.WaitCleanup();
    EXPECT_EQ(ReadFile(dir / "app.log"), "new2\n");
    EXPECT_EQ(ReadFile(dir / "app-2024-05-01T10-00-00.123.log"), "old\nnew1\n");
}

TEST_F(RotatingFileTest, NewFileKeepsTheOldFilesPermissions) {
    RotatingFile f(options(6));
    // Exactly 6 bytes: a line that just reaches the limit is accepted, and the next one rotates.
    EXPECT_EQ(f.Write("12345\n"), "");
    ASSERT_EQ(::chmod((dir / "app.log").c_str(), 0640), 0);
    EXPECT_EQ(f.Write("67890\n"), "");

    struct stat st {};

    ASSERT_EQ(::stat((dir / "app.log").c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(ReadFile(dir / "app.log"), "67890\n");
}

TEST_F(RotatingFileTest, KeepsOnlyTheNewestMaxBackups) {
    auto o = options(6);
    o.MaxBackups = 2;
    RotatingFile f(o);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(f.Write("line" + std::to_string(i) + "\n"), "");
        // Waiting inside the loop lets the clean-up for one rotation finish before the next
        // rotation starts.
        f.WaitCleanup();
    }
    // Six lines: five rotations, named at clock readings 0..4 seconds; the last two stay.
    EXPECT_THAT(names(dir.Path), ElementsAre("app-2024-05-01T10-00-03.123.log",
                                             "app-2024-05-01T10-00-04.123.log", "app.log"));
    // The fifth rotation moves line4 aside to make room for line5, which stays in app.log.
    EXPECT_EQ(ReadFile(dir / "app-2024-05-01T10-00-04.123.log"), "line4\n");
}

TEST_F(RotatingFileTest, DeletesBackupsOlderThanMaxAgeByTheTimeInTheirName) {
    const std::string keep = "app-2024-04-25T10-00-00.000.log";      // 6 days old
    const std::string old = "app-2024-04-23T10-00-00.000.log";       // 8 days old
    const std::string oldGz = "app-2024-04-01T10-00-00.000.log.gz";  // compressed, old
    const std::string other = "other-2024-04-01T10-00-00.000.log";   // not ours
    // All four files are created now, so their modification times can't tell them apart. With the
    // clock at May 1 and 7 days allowed, the cutoff falls on April 24, between the first two
    // names.
    for (const auto& n : {keep, old, oldGz, other}) {
        std::ofstream(dir / n) << "x\n";
    }
    auto o = options(100);
    o.MaxAge = 7;
    RotatingFile f(o);
    EXPECT_EQ(f.Write("line\n"), "");  // the first open cleans up
    f.WaitCleanup();
    EXPECT_THAT(names(dir.Path), ElementsAre("app-2024-04-25T10-00-00.000.log", "app.log",
                                             "other-2024-04-01T10-00-00.000.log"));
}

TEST_F(RotatingFileTest, CompressesRotatedFilesWithGzip) {
    auto o = options(30);
    o.Compress = true;
    RotatingFile f(o);
    // 23 bytes here and 13 in the next line make 36, over the limit of 30, so the first line is
    // rotated out alone.
    EXPECT_EQ(f.Write("a line of twenty bytes\n"), "");
    EXPECT_EQ(f.Write("another line\n"), "");
    f.WaitCleanup();
    EXPECT_THAT(names(dir.Path), ElementsAre("app-2024-05-01T10-00-00.123.log.gz", "app.log"));
    EXPECT_EQ(gunzip(dir / "app-2024-05-01T10-00-00.123.log.gz"), "a line of twenty bytes\n");
    EXPECT_EQ(ReadFile(dir / "app.log"), "another line\n");
}

TEST_F(RotatingFileTest, CreatesMissingDirectories) {
    auto o = options(100);
    o.Filename = dir / "a/b/app.log";
    RotatingFile f(o);
    EXPECT_EQ(f.Write("line\n"), "");
    // Read while the log file is still open: the line must have reached the file by the time Write
    // returned.
    EXPECT_EQ(ReadFile(dir / "a/b/app.log"), "line\n");
}

TEST_F(RotatingFileTest, RefusesALineLongerThanTheLimit) {
    RotatingFile f(options(12));
    EXPECT_EQ(f.Write("short\n"), "");
    EXPECT_EQ(f.Write("much too long\n"), "write length 14 exceeds maximum file size 12");
    // The refused line neither rotates the file nor counts towards its size: 6 + 5 = 11 bytes
    // still fit in 12.
    EXPECT_EQ(f.Write("tiny\n"), "");
    f.WaitCleanup();
    EXPECT_THAT(names(dir.Path), ElementsAre("app.log"));
    EXPECT_EQ(ReadFile(dir / "app.log"), "short\ntiny\n");
}

TEST_F(RotatingFileTest, ReportsAFileThatCannotBeCreated) {
    // A regular file in the directory's place makes creation fail whatever the user's permissions.
    // The constructor still succeeds, and the reason comes back from Write.
    std::ofstream(dir / "blocker") << "a file where a directory should be\n";
    auto o = options(100);
    o.Filename = dir / "blocker/app.log";
    RotatingFile f(o);
    EXPECT_THAT(f.Write("line\n"), HasSubstr("blocker"));
}

}  // namespace
