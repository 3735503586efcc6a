/*
 * Checks the logger at two levels. The pure helpers (level names, line layouts, caller text, path
 * cutting) are called directly with fixed times and paths, while the Logger tests run initLogger
 * against temporary files or captured descriptors, log through the global Log and then parse what
 * was written. Log and its outputs are shared by the whole process, so a test must call initLogger
 * before it logs, and each successful call replaces the outputs of the test before. Since
 * initLogger itself logs the working directory, expected line counts and level lists include that
 * entry wherever the output's level lets INFO through.
 */
#include "lib/qel-server-core/core/flog/flog.h"

#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "lib/qel-server-core/core/flog/flog_testing.h"
#include "lib/qel-server-core/core/flog/internal.h"

namespace {

using core::flog::Level;
using core::flog::Log;
using core::flog::testing::FdCapture;
using core::flog::testing::ReadFile;
using core::flog::testing::ScopedTz;
using core::flog::testing::SplitLines;
using core::flog::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The working directory alone chooses the mode: a leading "/" means production, and anything else,
// such as the drive-letter path below, means development.
constexpr const char* productionDir = "/srv/game/src/kz4";
constexpr const char* developmentDir = "C:\\game\\src\\kz4";

// time TAB level TAB caller TAB message
const std::regex productionLine(
    R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\t(DEBUG|INFO|WARN|ERROR)\tgid: -?\d+ \S+:\d+\t.*$)");

// Empty for a line that is not a production entry, which is how stack lines are told apart.
// DPANIC, PANIC and FATAL lines also give "", because the pattern lists just four level names.
std::string levelOf(const std::string& line) {
    std::smatch m;
    return std::regex_match(line, m, productionLine) ? m[1].str() : "";
}

// The level names of the entries in a production log, in order (stack lines skipped).
std::vector<std::string> levels(const std::string& text) {
    std::vector<std::string> out;
    for (const auto& line : SplitLines(text)) {
        if (std::string lv = levelOf(line); !lv.empty()) {
            out.push_back(lv);
        }
    }
    return out;
}

// The message keeps views of file and text rather than copies, so both must outlive it; the tests
// pass string literals. The time is fixed, so whole rendered lines can be compared.
spdlog::details::log_msg entry(Level level, const char* file, int line, std::string_view text) {
    spdlog::details::log_msg msg(spdlog::source_loc{file, line, ""}, "",
                                 core::flog::spdLevel(level), text);
    // 2024-05-01 10:00:00.007 UTC
    msg.time = core::flog::Clock::from_time_t(1714557600) + std::chrono::milliseconds(7);
    return msg;
}

// The result includes the line feed that the layout appends.
std::string render(spdlog::formatter& layout, const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t buf;
    layout.format(msg, buf);
    return std::string(buf.data(), buf.size());
}

// Near misses are not names: "warning" and "inf" both give Debug, so a misspelt level logs more
// rather than less.
TEST(LogLevel, NamesInAnyCaseEmptyIsInfoOtherIsDebug) {
    const std::pair<const char*, Level> cases[] = {
        {"debug", Level::Debug}, {"INFO", Level::Info},     {"Warn", Level::Warn},
        {"eRRor", Level::Error}, {"dpanic", Level::DPanic}, {"PANIC", Level::Panic},
        {"Fatal", Level::Fatal}, {"", Level::Info},         {"warning", Level::Debug},
        {"inf", Level::Debug},
    };
    for (const auto& [text, want] : cases) {
        EXPECT_EQ(core::flog::getLogLevel(text), want) << '"' << text << '"';
    }
}

// The file paths are absolute and therefore printed whole, so the expected text does not depend on
// the cut position an earlier initLogger left behind.
TEST(LineLayout, ProductionSeparatesWithTabs) {
    ScopedTz tz("UTC0");
    core::flog::SetGoId(42);
    auto layout = core::flog::getEncoder();
    EXPECT_EQ(render(*layout, entry(Level::Warn, "/src/x/app.cpp", 12, "token error1KZ4")),
              "2024-05-01 10:00:00.007\tWARN\tgid: 42 /src/x/app.cpp:12\ttoken error1KZ4\n");
    EXPECT_EQ(render(*layout, entry(Level::Fatal, "/a.cpp", 1, "x")),
              "2024-05-01 10:00:00.007\tFATAL\tgid: 42 /a.cpp:1\tx\n");
}

// The colour codes enclose just the level name, with the separating spaces outside them. DPANIC
// shares red with ERROR.
TEST(LineLayout, DevelopmentSeparatesWithSpacesAndColoursTheLevel) {
    ScopedTz tz("UTC0");
    core::flog::SetGoId(3);
    auto layout = core::flog::getDevelopmentEncoder();
    const std::pair<Level, const char*> cases[] = {
        {Level::Debug, "\x1b[35mDEBUG\x1b[0m"},   {Level::Info, "\x1b[34mINFO\x1b[0m"},
        {Level::Warn, "\x1b[33mWARN\x1b[0m"},     {Level::Error, "\x1b[31mERROR\x1b[0m"},
        {Level::DPanic, "\x1b[31mDPANIC\x1b[0m"},
    };
    for (const auto& [level, name] : cases) {
        EXPECT_EQ(render(*layout, entry(level, "/a.cpp", 9, "m")),
                  std::string("2024-05-01 10:00:00.007 ") + name + " gid: 3 /a.cpp:9 m\n");
    }
}

// POSIX TZ signs run backwards: JST-9 is nine hours ahead of UTC. 1714571999 is 13:59:59 UTC,
// hence 22:59:59, and the 999 ms must not round up to 23:00:00.
TEST(LineLayout, TimeIsLocalWithMilliseconds) {
    ScopedTz tz("JST-9");
    const auto t = core::flog::Clock::from_time_t(1714571999) + std::chrono::milliseconds(999);
    EXPECT_EQ(core::flog::getTimeEncoder(t), "2024-05-01 22:59:59.999");
}

// A path starting with "/" ignores the slice index. In "C:\game\src\KZ4\app.go" byte 7 is the
// backslash before src, so index 7 leaves "\src\KZ4\app.go" after the dot. Index 40 lies past the
// end of "a.cpp" and leaves the dot alone instead of throwing.
TEST(CallerText, AbsoluteWholeRelativeCutAtSliceIndex) {
    using core::flog::getCallerEncoder;
    EXPECT_EQ(getCallerEncoder(nullptr, 0, 5, 0), "undefined");
    EXPECT_EQ(getCallerEncoder("", 3, 5, 0), "undefined");
    EXPECT_EQ(getCallerEncoder("/opt/game/src/KZ4/app.cpp", 37, 5, 5),
              "gid: 5 /opt/game/src/KZ4/app.cpp:37");
    EXPECT_EQ(getCallerEncoder("C:\\game\\src\\KZ4\\app.go", 37, 5, 7),
              "gid: 5 .\\src\\KZ4\\app.go:37");
    EXPECT_EQ(getCallerEncoder("a.cpp", 2, 5, 40), "gid: 5 .:2");
}

// The last match counts: "/a/src/b/src/c" has "/src/" at 2 and 8 and gives 8. Without a match the
// result is the whole length, 10 for "/home/game".
TEST(CallerText, SliceIndexFromTheWorkingDirectory) {
    const std::pair<const char*, size_t> cases[] = {
        {"/srv/game/src/kz4", 9}, {"/a/src/b/src/c", 8}, {"C:\\game\\src\\kz4", 7},
        {"C:\\game\\lib\\x", 7},  {"/home/game", 10},    {"", 0},
    };
    for (const auto& [dir, want] : cases) {
        EXPECT_EQ(core::flog::pathSliceIndex(dir), want) << dir;
    }
    EXPECT_FALSE(core::flog::isDebugModeFor("/srv/game"));
    EXPECT_TRUE(core::flog::isDebugModeFor("C:\\game"));
}

class Logger : public ::testing::Test {
protected:
    // The task id outlives a test, so it goes back to 0; the development console test expects
    // "gid: 0" without setting an id itself.
    void TearDown() override {
        core::flog::SetGoId(0);
    }

    // Production mode with the console going to console.log.
    core::core_conf::LogConfig consoleToFile(const std::string& level) {
        core::core_conf::LogConfig cfg;
        cfg.Stdout = dir / "console.log";
        cfg.Level = level;
        return cfg;
    }

    // Can be read straight after a Log call with no flush, because a sink hands its line to the
    // writer before the call returns.
    std::string console() {
        return ReadFile(dir / "console.log");
    }

    TempDir dir;
};

TEST_F(Logger, FirstLineOfEveryOutputIsTheWorkingDirectory) {
    auto cfg = consoleToFile("debug");
    cfg.LogFileConfig.Enable = true;
    // The logs directory does not exist yet, so the file output has to create it. The console
    // output does not do this for its own path, as the destinations test shows.
    cfg.LogFileConfig.Filename = dir / "logs/app.log";
    core::flog::initLogger(cfg, productionDir, {});
    for (const std::string& text : {console(), ReadFile(dir / "logs/app.log")}) {
        const auto lines = SplitLines(text);
        ASSERT_EQ(lines.size(), 1u) << text;
        EXPECT_EQ(levelOf(lines[0]), "INFO") << lines[0];
        EXPECT_THAT(lines[0], HasSubstr("flog.cpp:"));
        EXPECT_THAT(lines[0], ::testing::EndsWith(std::string("\t") + productionDir));
    }
}

// The leading INFO in an expected list is the working directory entry. In the first case "warning"
// is no level name, so the file takes everything from DEBUG up while the console starts at WARN.
TEST_F(Logger, EachOutputFiltersByItsOwnLevel) {
    struct Case {
        const char* Console;
        const char* File;
        std::vector<std::string> WantConsole;
        std::vector<std::string> WantFile;
        bool DebugEnabled;
    };

    const Case cases[] = {
        {"Warn", "warning", {"WARN", "ERROR"}, {"INFO", "DEBUG", "INFO", "WARN", "ERROR"}, true},
        {"", "ERROR", {"INFO", "INFO", "WARN", "ERROR"}, {"ERROR"}, false},
        {"debug",
         "info",
         {"INFO", "DEBUG", "INFO", "WARN", "ERROR"},
         {"INFO", "INFO", "WARN", "ERROR"},
         true},
    };
    for (const auto& c : cases) {
        // A directory for each case keeps one case's lines out of the next one's files.
        TempDir run;
        core::core_conf::LogConfig cfg;
        cfg.Stdout = run / "console.log";
        cfg.Level = c.Console;
        cfg.LogFileConfig.Enable = true;
        cfg.LogFileConfig.Filename = run / "app.log";
        cfg.LogFileConfig.Level = c.File;
        core::flog::initLogger(cfg, productionDir, {});
        Log.Debugf("d %d", 1);
        Log.Infof("i %d", 2);
        Log.Warnf("w %d", 3);
        Log.Errorf("e %d", 4);
        EXPECT_EQ(levels(ReadFile(run / "console.log")), c.WantConsole) << c.Console;
        EXPECT_EQ(levels(ReadFile(run / "app.log")), c.WantFile) << c.File;
        // Enabled is true as soon as one output accepts the level: in the first case only the file
        // takes DEBUG, in the third only the console.
        EXPECT_EQ(Log.Enabled(Level::Debug), c.DebugEnabled);
    }
}

// Write returns even for Panic and Fatal, so the loop can pass through all the levels in one
// process.
TEST_F(Logger, LevelsAboveErrorAreFilteredAndNamedExactly) {
    core::flog::initLogger(consoleToFile("PANIC"), productionDir, {});
    const std::source_location here = std::source_location::current();
    for (Level level : {Level::Debug, Level::Error, Level::DPanic, Level::Panic, Level::Fatal}) {
        Log.Write(level, here, "m");
    }
    std::vector<std::string> names;
    for (const auto& line : SplitLines(console())) {
        // levelOf does not know these names, so they are searched for directly. The tab in front
        // keeps "PANIC" from matching inside "DPANIC".
        for (const char* name : {"\tDPANIC\t", "\tPANIC\t", "\tFATAL\t", "\tERROR\t"}) {
            if (line.find(name) != std::string::npos) {
                names.push_back(name);
            }
        }
    }
    EXPECT_EQ(names, (std::vector<std::string>{"\tPANIC\t", "\tFATAL\t"}));
    EXPECT_FALSE(Log.Enabled(Level::DPanic));
    EXPECT_TRUE(Log.Enabled(Level::Fatal));
}

TEST_F(Logger, WritesBothMessageKindsWithTheCallersPositionAndTask) {
    core::flog::initLogger(consoleToFile("debug"), productionDir, {});
    core::flog::SetGoId(77);
    // Holds the line number of the Warn call, which must stay on the very next line; anything
    // inserted between the two breaks the position check.
    const int line = __LINE__ + 1;
    Log.Warn("token error", "1001", "KZ4");
    Log.Infof("服务器(%s)启动: %s------------------", "kz4", ":8080");
    // Without arguments the template is written untouched, so "%%" stays doubled and "%d" stays as
    // it is.
    Log.Debugf("100%% %d");
    const auto lines = SplitLines(console());
    ASSERT_EQ(lines.size(), 4u) << console();
    // Warn joins its arguments with no separator. The check needs __FILE__ to be absolute, since a
    // relative path would be cut at the slice index, 9 for this working directory.
    EXPECT_THAT(lines[1], ::testing::EndsWith("\tWARN\tgid: 77 " + std::string(__FILE__) + ":" +
                                              std::to_string(line) + "\ttoken error1001KZ4"));
    EXPECT_THAT(lines[2], ::testing::EndsWith("\t服务器(kz4)启动: :8080------------------"));
    EXPECT_THAT(lines[3], ::testing::EndsWith("\t100%% %d"));
}

// Set by failingStep and read by the test after it, to find the logging line in the stack.
int failingLine = 0;

// Kept out of line so that it has a stack frame under its own name. The closing Infof supplies the
// entry that marks where the stack ends.
[[gnu::noinline]] void failingStep() {
    const std::runtime_error fault("boom");
    // The Error call must stay directly below, as its line number is derived from this one.
    failingLine = __LINE__ + 1;
    Log.Error("执行异常", fault);
    Log.Infof("after");
}

TEST_F(Logger, ErrorLineIsFollowedByItsStackBeforeTheNextEntry) {
    core::flog::initLogger(consoleToFile("debug"), productionDir, {});
    Log.Warnf("no stack here");
    failingStep();
    const auto lines = SplitLines(console());
    // Three entries come first, then two lines a frame, then "after": 4 + 2k lines for k frames.
    // At least 7 therefore demands two frames, that is 8 lines.
    ASSERT_GE(lines.size(), 7u) << console();
    EXPECT_EQ(levelOf(lines[1]), "WARN");
    EXPECT_EQ(levelOf(lines[2]), "ERROR");
    EXPECT_THAT(lines[2], ::testing::EndsWith("\t执行异常boom"));
    // The innermost frame is the function that logged, at the logging line.
    EXPECT_THAT(lines[3], HasSubstr("failingStep"));
    EXPECT_THAT(lines[4], StartsWith("\t"));
    EXPECT_THAT(lines[4], HasSubstr("flog_test.cpp:" + std::to_string(failingLine)));
    // Walks the stack in pairs, function name then tab and position, until a line parses as an
    // entry. With two frames i goes 3, 5, 7 and stops on "after", the last line.
    size_t i = 3;
    for (; i + 1 < lines.size() && levelOf(lines[i]).empty(); i += 2) {
        EXPECT_FALSE(lines[i].empty());
        EXPECT_FALSE(lines[i].starts_with("\t")) << lines[i];
        EXPECT_TRUE(std::regex_match(lines[i + 1], std::regex(R"(\t.+:\d+)"))) << lines[i + 1];
    }
    ASSERT_LT(i, lines.size());
    EXPECT_EQ(levelOf(lines[i]), "INFO");
    EXPECT_THAT(lines[i], ::testing::EndsWith("\tafter"));
    EXPECT_EQ(i + 1, lines.size());
}

TEST_F(Logger, ProductionConsoleDestinations) {
    struct Case {
        std::string Stdout;  // FILE and MISSING name files in the case's own directory
        int WantFd;          // 0: that file
    };

    const Case cases[] = {
        {"stdout", 1}, {"stderr", 2}, {"FILE", 0}, {"MISSING", 1}, {"", 1},
    };
    for (const auto& c : cases) {
        TempDir run;
        // Nothing creates the "missing" directory, so opening that path fails and the console
        // falls back to standard output. The empty name ends there too.
        const std::string dest = c.Stdout == "FILE"      ? run / "console.log"
                                 : c.Stdout == "MISSING" ? run / "missing/console.log"
                                                         : c.Stdout;
        std::string out;
        std::string err;
        {
            // Capturing starts before initLogger so that its own first line is caught as well. The
            // expectations wait until both descriptors are restored, otherwise failure messages
            // would land in the capture files.
            FdCapture capOut(1);
            FdCapture capErr(2);
            core::core_conf::LogConfig cfg;
            cfg.Stdout = dest;
            core::flog::initLogger(cfg, productionDir, {});
            Log.Infof("to %s", c.Stdout);
            out = capOut.Take();
            err = capErr.Take();
        }
        const std::string file = ReadFile(run / "console.log");
        const std::string want = std::string("\tto ").append(c.Stdout).append("\n");
        EXPECT_EQ(out.find(want) != std::string::npos, c.WantFd == 1) << c.Stdout;
        EXPECT_EQ(err.find(want) != std::string::npos, c.WantFd == 2) << c.Stdout;
        EXPECT_EQ(file.find(want) != std::string::npos, c.WantFd == 0) << c.Stdout;
        // Exactly two entries over all three places proves that nothing was written twice. The
        // append changes out, so it has to follow the searches above.
        EXPECT_EQ(levels(out.append(err).append(file)), (std::vector<std::string>{"INFO", "INFO"}));
        EXPECT_FALSE(std::filesystem::exists(run / "missing"));
    }
}

// A file name is ignored in development mode: the lines go to standard output and the file is not
// even created.
TEST_F(Logger, DevelopmentConsoleIsStandardOutputUnlessStderr) {
    ScopedTz tz("UTC0");
    for (const std::string& dest : {dir / "console.log", std::string("stderr")}) {
        std::string out;
        std::string err;
        {
            FdCapture capOut(1);
            FdCapture capErr(2);
            core::core_conf::LogConfig cfg;
            cfg.Stdout = dest;
            core::flog::initLogger(cfg, developmentDir, {});
            Log.Warnf("dev");
            out = capOut.Take();
            err = capErr.Take();
        }
        const std::string& got = dest == "stderr" ? err : out;
        const auto lines = SplitLines(got);
        ASSERT_EQ(lines.size(), 2u) << got;
        EXPECT_TRUE(std::regex_match(
            lines[1], std::regex("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} "
                                 "\x1b\\[33mWARN\x1b\\[0m gid: 0 \\S+flog_test.cpp:\\d+ dev$")))
            << lines[1];
        EXPECT_EQ((dest == "stderr" ? out : err), "");
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "console.log"));
}

TEST_F(Logger, LineAnOutputCannotWriteIsReportedAndOthersStillGetIt) {
    auto cfg = consoleToFile("debug");
    cfg.LogFileConfig.Enable = true;
    cfg.LogFileConfig.Filename = dir / "app.log";
    core::flog::Tuning tuning;
    // The 500-letter line alone exceeds this limit. The working directory line and "short" have to
    // fit in it together, which the brief "/w" helps with.
    tuning.FileMaxBytes = 400;
    std::string err;
    // The failure counters run for the whole process, so the test compares differences rather than
    // totals.
    const int64_t fileFailed = core::flog::FailedLines(core::flog::Output::File);
    const int64_t consoleFailed = core::flog::FailedLines(core::flog::Output::Console);
    {
        FdCapture capErr(2);
        core::flog::initLogger(cfg, "/w", tuning);
        Log.Infof("%s", std::string(500, 'x'));
        Log.Infof("short");
        err = capErr.Take();
    }
    const auto consoleLines = SplitLines(console());
    ASSERT_EQ(consoleLines.size(), 3u);
    EXPECT_THAT(consoleLines[1], HasSubstr(std::string(500, 'x')));
    const auto fileLines = SplitLines(ReadFile(dir / "app.log"));
    ASSERT_EQ(fileLines.size(), 2u);
    EXPECT_THAT(fileLines[1], ::testing::EndsWith("\tshort"));
    // One report, stamped with the entry's own time.
    const auto reports = SplitLines(err);
    ASSERT_EQ(reports.size(), 1u) << err;
    const std::string entryTime = consoleLines[1].substr(0, consoleLines[1].find('\t'));
    EXPECT_THAT(reports[0], StartsWith(entryTime + " write error: write length "));
    EXPECT_THAT(reports[0], HasSubstr("exceeds maximum file size 400"));
    EXPECT_EQ(core::flog::FailedLines(core::flog::Output::File) - fileFailed, 1);
    EXPECT_EQ(core::flog::FailedLines(core::flog::Output::Console) - consoleFailed, 0);
}

TEST_F(Logger, ConcurrentTasksWriteWholeLines) {
    auto cfg = consoleToFile("debug");
    cfg.LogFileConfig.Enable = true;
    cfg.LogFileConfig.Filename = dir / "app.log";
    constexpr int tasks = 4;
    constexpr int perTask = 200;
    // All tasks log from one call site with one template and so share one sampling key; their 4 *
    // 200 = 800 lines may fall within a single second.
    cfg.BurstPerSecond = tasks * perTask;  // one template: all of it must pass the sampling
    core::flog::initLogger(cfg, productionDir, {});
    std::vector<std::thread> threads;
    for (int t = 1; t <= tasks; ++t) {
        threads.emplace_back([t] {
            // The id belongs to the calling thread, so each task sets its own before logging.
            core::flog::SetGoId(t);
            for (int i = 0; i < perTask; ++i) {
                Log.Infof("task %d line %d %s", t, i, std::string(64, 'a' + t));
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    for (const std::string& text : {console(), ReadFile(dir / "app.log")}) {
        const auto lines = SplitLines(text);
        ASSERT_EQ(lines.size(), 1u + tasks * perTask);
        for (size_t i = 1; i < lines.size(); ++i) {
            // time, level, "gid: <task> file:line", "task <task> line <i> <64 letters of task>"
            const std::string& l = lines[i];
            const size_t gid = l.find("\tgid: ");
            const size_t msg = l.find("\ttask ");
            ASSERT_NE(gid, std::string::npos) << l;
            ASSERT_NE(msg, std::string::npos) << l;
            // Both markers are six bytes long, so +6 lands on the task number. Just one digit is
            // read, which limits tasks to 9. For task 3 the line must end in a space and 64 times
            // 'd', with no piece of another task's line mixed in.
            const char task = l[gid + 6];
            EXPECT_EQ(l[msg + 6], task) << l;
            // Guards the subtraction below, which would wrap around on a shorter line and make
            // substr throw.
            ASSERT_GE(l.size(), 65u);
            EXPECT_EQ(l.substr(l.size() - 65),
                      " " + std::string(64, static_cast<char>('a' + (task - '0'))))
                << l;
        }
    }
}

// Here the directory comes from the process itself. It must begin with "/", since development mode
// would ignore the console file.
TEST(LoggerStartUp, InitLoggerWithConfigLogsTheWorkingDirectory) {
    TempDir dir;
    core::core_conf::LogConfig cfg;
    cfg.Stdout = dir / "console.log";
    core::flog::InitLoggerWithConfig(cfg);
    const auto lines = SplitLines(ReadFile(dir / "console.log"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], ::testing::EndsWith("\t" + std::filesystem::current_path().string()));
}

}  // namespace
