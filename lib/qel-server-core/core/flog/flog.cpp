#include "lib/qel-server-core/core/flog/flog.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <spdlog/logger.h>
#include <unistd.h>

#include "lib/qel-server-core/core/flog/file_sink.h"
#include "lib/qel-server-core/core/flog/internal.h"
#include "lib/qel-server-core/core/flog/kafka_sink.h"

namespace core::flog {

SugaredLogger Log;

namespace {

constexpr int64_t defaultBurst = 100;

// Lines each output could not write since the process started.
std::array<std::atomic<int64_t>, 3> failedLines{};

// Counts a failed write to output and passes its reason on.
std::string countFailure(Output output, std::string reason) {
    if (!reason.empty()) {
        failedLines[static_cast<size_t>(output)].fetch_add(1, std::memory_order_relaxed);
    }
    return reason;
}

int64_t steadySecond() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The outputs in use and what goes with them: the structured logger built from the outputs (Log
// writes through it), the sampling of repeated entries and the outputs' drop counters.
struct LoggerState {
    LoggerState(std::vector<spdlog::sink_ptr> sinks,
                std::array<spdlog::level::level_enum, 3> levels,
                int64_t burst,
                int64_t (*clock)(),
                std::shared_ptr<Console> requests)
        : Requests(std::move(requests)),
          Sinks(std::move(sinks)),
          Levels(levels),
          Sample(burst > 0 ? burst : defaultBurst),
          Clock(clock != nullptr ? clock : &steadySecond) {
        Lg = std::make_shared<spdlog::logger>("", Sinks.begin(), Sinks.end());
        auto lowest = spdlog::level::off;
        for (const auto& s : Sinks) {
            lowest = std::min(lowest, s->level());
        }
        // The logger lets through what any output takes; each output filters by its own level.
        Lg->set_level(lowest);
    }

    std::shared_ptr<Console> Requests;                // where request lines go
    std::vector<spdlog::sink_ptr> Sinks;              // console first
    std::array<spdlog::level::level_enum, 3> Levels;  // per Output; off when absent
    std::shared_ptr<spdlog::logger> Lg;
    Sampler Sample;
    int64_t (*Clock)();
    std::array<std::atomic<int64_t>, 3> Dropped{};
};

constexpr std::array<spdlog::level::level_enum, 3> absent = {spdlog::level::off, spdlog::level::off,
                                                             spdlog::level::off};

// Replaced whole by initLogger, so a task that is writing keeps the outputs it started with. Never
// destroyed: connection tasks may still log while the process exits.
std::atomic<std::shared_ptr<LoggerState>>& state() {
    static auto* slot = new std::atomic<std::shared_ptr<LoggerState>>();
    return *slot;
}

thread_local int64_t currentGoId = 0;

char lowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

spdlog::sink_ptr consoleSink(const std::shared_ptr<Console>& console, bool debugMode, Level level) {
    auto sink = std::make_shared<LineSink>(
        debugMode ? getDevelopmentEncoder() : getEncoder(), [console](std::string_view line) {
            return countFailure(Output::Console, console->Write(line));
        });
    sink->set_level(spdLevel(level));
    return sink;
}

// Until InitLoggerWithConfig has run, lines go to standard output at info level and up.
const std::shared_ptr<LoggerState>& defaultState() {
    static const auto* st = [] {
        auto out = standardConsole(STDOUT_FILENO);
        auto console = consoleSink(out, false, Level::Info);
        std::array<spdlog::level::level_enum, 3> levels = absent;
        levels[0] = console->level();
        return new std::shared_ptr<LoggerState>(std::make_shared<LoggerState>(
            std::vector{console}, levels, defaultBurst, nullptr, std::move(out)));
    }();
    return *st;
}

std::shared_ptr<LoggerState> currentState() {
    std::shared_ptr<LoggerState> st = state().load();
    return st ? st : defaultState();
}

// Reports each second's drops shortly after it ends, for as long as the process runs.
void startReporter() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::thread([] {
            for (;;) {
                const auto now = std::chrono::steady_clock::now();
                const auto next = std::chrono::ceil<std::chrono::seconds>(now);
                std::this_thread::sleep_until(next + std::chrono::milliseconds(5));
                // A logger on another clock (a test's) has its reports written by its owner.
                const std::shared_ptr<LoggerState> st = currentState();
                if (st->Clock == &steadySecond) {
                    reportDropped(st->Clock());
                }
            }
        }).detach();
    });
}

std::string workingDir() {
    std::error_code ec;
    const auto dir = std::filesystem::current_path(ec);
    return ec ? std::string() : dir.string();
}

}  // namespace

Level getLogLevel(std::string_view level) {
    if (level.empty()) {
        return Level::Info;
    }
    std::string lower;
    for (char c : level) {
        lower += lowerAscii(c);
    }
    static constexpr std::pair<std::string_view, Level> names[] = {
        {"debug", Level::Debug}, {"info", Level::Info},     {"warn", Level::Warn},
        {"error", Level::Error}, {"dpanic", Level::DPanic}, {"panic", Level::Panic},
        {"fatal", Level::Fatal}};
    for (const auto& [name, lv] : names) {
        if (lower == name) {
            return lv;
        }
    }
    return Level::Debug;
}

std::string_view LevelName(Level level) {
    switch (level) {
        case Level::Debug:
            return "DEBUG";
        case Level::Info:
            return "INFO";
        case Level::Warn:
            return "WARN";
        case Level::Error:
            return "ERROR";
        case Level::DPanic:
            return "DPANIC";
        case Level::Panic:
            return "PANIC";
        case Level::Fatal:
            return "FATAL";
    }
    return "UNKNOWN";
}

bool SugaredLogger::Enabled(Level level) const {
    return currentState()->Lg->should_log(spdLevel(level));
}

bool SugaredLogger::admit(Level level,
                          const std::source_location& loc,
                          std::string_view key) const {
    const std::shared_ptr<LoggerState> st = currentState();
    const spdlog::level::level_enum lvl = spdLevel(level);
    if (!st->Lg->should_log(lvl)) {
        return false;
    }
    if (st->Sample.Admit(level, loc, key, st->Clock())) {
        return true;
    }
    for (size_t i = 0; i < st->Levels.size(); ++i) {
        if (st->Levels[i] <= lvl) {
            st->Dropped[i].fetch_add(1, std::memory_order_relaxed);
        }
    }
    return false;
}

void SugaredLogger::Write(Level level,
                          const std::source_location& loc,
                          std::string_view message) const {
    if (admit(level, loc, message)) {
        writeAdmitted(level, loc, message);
    }
}

void SugaredLogger::writeAdmitted(Level level,
                                  const std::source_location& loc,
                                  std::string_view message) const {
    const std::shared_ptr<spdlog::logger> lg = currentState()->Lg;
    const spdlog::level::level_enum lvl = spdLevel(level);
    const Clock::time_point now = Clock::now();
    const spdlog::source_loc src{loc.file_name(), static_cast<int>(loc.line()),
                                 loc.function_name()};
    if (level < Level::Error) {
        lg->log(now, src, lvl, message);
        return;
    }
    // The stack travels in the message, so every output writes it after the message's line.
    std::string withStack(message);
    withStack += '\n';
    withStack += captureStack();
    lg->log(now, src, lvl, withStack);
}

void reportDropped(int64_t now) {
    const std::shared_ptr<LoggerState> st = currentState();
    for (const Sampler::Report& r : st->Sample.Expire(now)) {
        // The report stands for entries of another task; it carries their call site but no stack.
        const spdlog::source_loc src{r.File, r.Line, r.Function};
        st->Lg->log(Clock::now(), src, spdLevel(r.Lvl), droppedText(r.Text, r.Dropped));
    }
}

int64_t FailedLines(Output output) {
    return failedLines[static_cast<size_t>(output)].load(std::memory_order_relaxed);
}

int64_t DroppedLines(Output output) {
    return currentState()->Dropped[static_cast<size_t>(output)].load(std::memory_order_relaxed);
}

void Close() {
    const std::shared_ptr<LoggerState> st = currentState();
    // Every second counts as ended: the current one's drops are reported too.
    reportDropped(st->Clock() + 1);
    std::array<spdlog::level::level_enum, 3> levels = absent;
    levels[0] = st->Levels[0];
    // The file and Kafka outputs close when the last task writing through them lets go.
    state().store(std::make_shared<LoggerState>(std::vector{st->Sinks.front()}, levels,
                                                st->Sample.Burst(), st->Clock, st->Requests));
}

void initLogger(const core::core_conf::LogConfig& cfg,
                const std::string& workDir,
                const Tuning& tuning) {
    const bool debugMode = isDebugModeFor(workDir);
    std::vector<spdlog::sink_ptr> sinks;
    std::array<spdlog::level::level_enum, 3> levels = absent;
    std::shared_ptr<Console> console = openConsole(cfg.Stdout, debugMode);
    // Request lines go to standard output, or with the console's lines to its file.
    std::shared_ptr<Console> requests =
        console == standardConsole(STDERR_FILENO) ? standardConsole(STDOUT_FILENO) : console;
    sinks.push_back(consoleSink(console, debugMode, getLogLevel(cfg.Level)));
    levels[static_cast<size_t>(Output::Console)] = sinks.back()->level();
    if (cfg.LogFileConfig.Enable) {
        RotatingFileOptions opts = FileOptionsFromConfig(cfg.LogFileConfig);
        if (tuning.FileMaxBytes > 0) {
            opts.MaxBytes = tuning.FileMaxBytes;
        }
        auto file = std::make_shared<RotatingFile>(std::move(opts));
        auto sink = std::make_shared<LineSink>(getEncoder(), [file](std::string_view line) {
            return countFailure(Output::File, file->Write(line));
        });
        sink->set_level(spdLevel(getLogLevel(cfg.LogFileConfig.Level)));
        levels[static_cast<size_t>(Output::File)] = sink->level();
        sinks.push_back(sink);
    }
    if (cfg.LogKafkaConfig.Enable) {
        KafkaOptions opts;
        opts.Addrs = cfg.LogKafkaConfig.Addrs;
        opts.Topic = cfg.LogKafkaConfig.Topic;
        opts.Partition = cfg.LogKafkaConfig.Partition;
        opts.ConnectTimeout = tuning.KafkaConnectTimeout;
        opts.DeliveryTimeout = tuning.KafkaDeliveryTimeout;
        KafkaConnectResult res = LogKafka::Connect(opts);
        if (!res.Kafka) {
            throw std::runtime_error(Sprintf("connect kafka failed: %+v\n", res.Err));
        }
        std::shared_ptr<LogKafka> kafka = std::move(res.Kafka);
        auto sink = std::make_shared<LineSink>(getEncoder(), [kafka](std::string_view line) {
            return countFailure(Output::Kafka, kafka->Write(line));
        });
        sink->set_level(spdLevel(getLogLevel(cfg.LogKafkaConfig.Level)));
        levels[static_cast<size_t>(Output::Kafka)] = sink->level();
        sinks.push_back(sink);
    }
    callerPathSliceIndex.store(pathSliceIndex(workDir));
    state().store(std::make_shared<LoggerState>(std::move(sinks), levels, cfg.BurstPerSecond,
                                                tuning.SampleClock, std::move(requests)));
    startReporter();
    Log.Write(Level::Info, std::source_location::current(), workDir);
}

void InitLoggerWithConfig(const core::core_conf::LogConfig& cfg) {
    initLogger(cfg, workingDir(), Tuning{});
    // The first stack reads the program's debug information (over a second for this binary):
    // read it now on a thread of its own, not on the task of the first request that logs a fault.
    std::thread([] { (void)captureStack(); }).detach();
}

std::string WriteRequestLines(std::string_view text) {
    return currentState()->Requests->Write(text);
}

int64_t goId() {
    return currentGoId;
}

void SetGoId(int64_t id) {
    currentGoId = id;
}

}  // namespace core::flog
