#include "lib/qel-server-core/core/flog/flog.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include <spdlog/logger.h>
#include <unistd.h>

#include "lib/qel-server-core/core/flog/file_sink.h"
#include "lib/qel-server-core/core/flog/internal.h"
#include "lib/qel-server-core/core/flog/kafka_sink.h"

namespace core::flog {

SugaredLogger Log;

namespace {

// The structured logger built from the outputs; Log writes through it. Replaced whole by
// initLogger, so a task that is writing keeps the outputs it started with. Never destroyed:
// connection tasks may still log while the process exits.
std::atomic<std::shared_ptr<spdlog::logger>>& logger() {
    static auto* slot = new std::atomic<std::shared_ptr<spdlog::logger>>();
    return *slot;
}

thread_local int64_t currentGoId = 0;

char lowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::shared_ptr<spdlog::logger> makeLogger(std::vector<spdlog::sink_ptr> sinks) {
    auto lg = std::make_shared<spdlog::logger>("", sinks.begin(), sinks.end());
    auto lowest = spdlog::level::off;
    for (const auto& s : sinks) {
        lowest = std::min(lowest, s->level());
    }
    // The logger lets through what any output takes; each output filters by its own level.
    lg->set_level(lowest);
    return lg;
}

spdlog::sink_ptr consoleSink(const std::string& stdoutCfg, bool debugMode, Level level) {
    auto console = openConsole(stdoutCfg, debugMode);
    auto sink = std::make_shared<LineSink>(
        debugMode ? getDevelopmentEncoder() : getEncoder(),
        [console](std::string_view line) { return console->Write(line); });
    sink->set_level(spdLevel(level));
    return sink;
}

// Until InitLoggerWithConfig has run, lines go to standard output at info level and up.
const std::shared_ptr<spdlog::logger>& defaultLogger() {
    static const auto* lg = new std::shared_ptr<spdlog::logger>(
        makeLogger({consoleSink("stdout", false, Level::Info)}));
    return *lg;
}

std::shared_ptr<spdlog::logger> currentLogger() {
    std::shared_ptr<spdlog::logger> lg = logger().load();
    return lg ? lg : defaultLogger();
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
    return currentLogger()->should_log(spdLevel(level));
}

void SugaredLogger::Write(Level level,
                          const std::source_location& loc,
                          std::string_view message) const {
    const std::shared_ptr<spdlog::logger> lg = currentLogger();
    const spdlog::level::level_enum lvl = spdLevel(level);
    if (!lg->should_log(lvl)) {
        return;
    }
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

void initLogger(const core::core_conf::LogConfig& cfg,
                const std::string& workDir,
                const Tuning& tuning) {
    const bool debugMode = isDebugModeFor(workDir);
    std::vector<spdlog::sink_ptr> sinks;
    sinks.push_back(consoleSink(cfg.Stdout, debugMode, getLogLevel(cfg.Level)));
    if (cfg.LogFileConfig.Enable) {
        RotatingFileOptions opts = FileOptionsFromConfig(cfg.LogFileConfig);
        if (tuning.FileMaxBytes > 0) {
            opts.MaxBytes = tuning.FileMaxBytes;
        }
        auto file = std::make_shared<RotatingFile>(std::move(opts));
        auto sink = std::make_shared<LineSink>(
            getEncoder(), [file](std::string_view line) { return file->Write(line); });
        sink->set_level(spdLevel(getLogLevel(cfg.LogFileConfig.Level)));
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
        auto sink = std::make_shared<LineSink>(
            getEncoder(), [kafka](std::string_view line) { return kafka->Write(line); });
        sink->set_level(spdLevel(getLogLevel(cfg.LogKafkaConfig.Level)));
        sinks.push_back(sink);
    }
    callerPathSliceIndex.store(pathSliceIndex(workDir));
    logger().store(makeLogger(std::move(sinks)));
    Log.Write(Level::Info, std::source_location::current(), workDir);
}

void InitLoggerWithConfig(const core::core_conf::LogConfig& cfg) {
    initLogger(cfg, workingDir(), Tuning{});
}

int64_t goId() {
    return currentGoId;
}

void SetGoId(int64_t id) {
    currentGoId = id;
}

}  // namespace core::flog
