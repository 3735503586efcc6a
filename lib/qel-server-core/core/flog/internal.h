#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <spdlog/common.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/sink.h>

#include "lib/qel-server-core/core/core_conf/core_conf.h"
#include "lib/qel-server-core/core/flog/flog.h"

namespace core::flog {

using Clock = std::chrono::system_clock;

// Limits that the configuration does not carry. Production uses the defaults; tests shrink them
// so rotation and broker failures show within seconds.
struct Tuning {
    int64_t FileMaxBytes = 0;  // when > 0, the file output's size limit in bytes instead of MaxSize
    std::chrono::milliseconds KafkaConnectTimeout{10000};
    // Up to 3 retries of a 10 s request, 100 ms apart, all fit in this time.
    std::chrono::milliseconds KafkaDeliveryTimeout{40400};
    // The clock of the sampling of repeated entries, in whole seconds; a steady clock when null.
    int64_t (*SampleClock)() = nullptr;
};

// Bounds repeated entries: of the entries with one key (level, call site, message template) the
// first `burst` of each second pass, the rest are counted. Any task may call; keys are spread over
// a few independently locked shards so concurrent loggers rarely meet.
class Sampler {
public:
    explicit Sampler(int64_t burst) : burst(burst) {}

    int64_t Burst() const {
        return burst;
    }

    // Whether the entry may be written in second `now`; counts it as dropped when not.
    bool Admit(Level level, const std::source_location& loc, std::string_view text, int64_t now);

    // The drops of one key over seconds that have ended.
    struct Report {
        Level Lvl = Level::Info;
        const char* File = "";
        int Line = 0;
        const char* Function = "";
        std::string Text;
        int64_t Dropped = 0;
    };

    // Every key with drops in a second before `now`, each reported once; forgets keys that were
    // not seen in `now`.
    std::vector<Report> Expire(int64_t now);

private:
    struct Entry {
        Level Lvl = Level::Info;
        const char* File = "";
        int Line = 0;
        const char* Function = "";
        std::string Text;
        int64_t Second = 0;
        int64_t Written = 0;
        int64_t Dropped = 0;  // in Second
        int64_t Pending = 0;  // in seconds before Second, not yet reported
    };

    struct Shard {
        std::mutex Mu;
        std::unordered_map<uint64_t, Entry> Entries;
    };

    const int64_t burst;
    std::array<Shard, 16> shards;
};

// The message of the line that reports a key's dropped entries.
std::string droppedText(std::string_view text, int64_t dropped);

// Writes the report lines of every second that has ended by `now` (the sampling clock's second).
void reportDropped(int64_t now);

// Builds the outputs for a process whose working directory is workDir and makes them current,
// then logs workDir at info level. Throws std::runtime_error when the Kafka output cannot be
// built; the previous logger then stays in place.
void initLogger(const core::core_conf::LogConfig& cfg,
                const std::string& workDir,
                const Tuning& tuning);

// The byte position at which caller paths are cut: the last "/src/" in workDir, else the last
// "\src\", else the last "\lib\", else workDir's length.
size_t pathSliceIndex(std::string_view workDir);

// Development mode: a working directory that does not begin with "/" (a drive-letter path).
bool isDebugModeFor(std::string_view workDir);

// Our seven levels and spdlog's seven severities are paired by position (spdlog's trace carries
// Debug and its off carries Fatal), so spdlog's per-sink filter applies our level rules exactly.
spdlog::level::level_enum spdLevel(Level level);
Level fromSpdLevel(spdlog::level::level_enum level);

// The position at which caller paths are cut, set by initLogger.
extern std::atomic<size_t> callerPathSliceIndex;

// "2024-05-01 10:00:00.123" in local time.
std::string getTimeEncoder(Clock::time_point t);

// "gid: 7 /abs/path.cpp:12", "gid: 7 .<path from sliceIndex on>:12" or "undefined".
std::string getCallerEncoder(const char* file, int line, int64_t gid, size_t sliceIndex);

// The production line layout: time, level, caller text and message separated by tabs.
std::unique_ptr<spdlog::formatter> getEncoder();

// The development line layout: separated by spaces, the level name in colour.
std::unique_ptr<spdlog::formatter> getDevelopmentEncoder();

// The calling thread's stack, innermost frame first, without the logger's own frames: each frame
// is the function's name, a line feed, a tab and "file:line"; frames are separated by a line feed.
std::string captureStack();

// Writes "<time> write error: <reason>" and a line feed to standard error.
void reportWriteError(Clock::time_point t, std::string_view reason);

// Writes one finished line to an output; returns the reason when it could not, else "".
using LineWriter = std::function<std::string(std::string_view line)>;

// An output: formats each entry with its layout and hands the whole line to its writer. A failed
// write is reported on standard error and goes no further. Holds no lock of its own: each writer
// serialises what it must, so a slow writer holds up only the task that logs.
class LineSink final : public spdlog::sinks::sink {
public:
    LineSink(std::unique_ptr<spdlog::formatter> layout, LineWriter writer);

    void log(const spdlog::details::log_msg& msg) override;

    void flush() override {}

    // The layouts are fixed; spdlog patterns do not apply.
    void set_pattern(const std::string& pattern) override;

    // Call before the sink is shared by logging tasks.
    void set_formatter(std::unique_ptr<spdlog::formatter> layout) override;

private:
    std::unique_ptr<spdlog::formatter> layout;
    LineWriter writer;
};

// The console output's destination: a descriptor written under a lock, closed at the end when
// it was opened here.
class Console {
public:
    explicit Console(int fd, bool owned = false) : fd(fd), owned(owned) {}

    ~Console();

    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    std::string Write(std::string_view line);

private:
    std::mutex mu;
    int fd;
    bool owned;
};

// Opens the console destination that a configuration's Stdout names: "stdout", "stderr" or a
// file opened for appending (created with read and write permission for everybody); a file that
// cannot be opened falls back to standard output. In development mode only "stderr" is honoured.
// Standard output and standard error are each one Console for the whole process, so everything
// written to one of them takes the same lock.
std::shared_ptr<Console> openConsole(const std::string& stdoutCfg, bool debugMode);

// The process's one Console on STDOUT_FILENO or STDERR_FILENO.
std::shared_ptr<Console> standardConsole(int fd);

// The operating system's text for the current errno.
std::string errnoReason();

// Writes the whole buffer to fd, retrying short writes; returns the reason on failure, else "".
std::string writeAll(int fd, std::string_view data);

}  // namespace core::flog
