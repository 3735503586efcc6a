#include "lib/qel-server-core/core/flog/flog.h"

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace core::flog {

SugaredLogger Log;

namespace {

std::atomic<int> consoleLevel{static_cast<int>(Level::Info)};
std::mutex consoleMu;
thread_local int64_t currentGoId = 0;

char lowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

void appendDefault(std::string& out, const Arg& a) {
    switch (a.K) {
        case Arg::Kind::Text:
            out += a.Text;
            break;
        case Arg::Kind::Other:
            out += a.Owned;
            break;
        case Arg::Kind::Int:
            out += std::to_string(a.Int);
            break;
        case Arg::Kind::Uint:
            out += std::to_string(a.Uint);
            break;
        case Arg::Kind::Bool:
            out += a.Bool ? "true" : "false";
            break;
        case Arg::Kind::Float: {
            char buf[64];
            auto res = std::to_chars(buf, buf + sizeof(buf), a.Float);
            out.append(buf, res.ptr);
            break;
        }
    }
}

std::string timeText() {
    auto now = std::chrono::system_clock::now();
    auto t = std::chrono::system_clock::to_time_t(now);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[40];
    std::snprintf(buf, sizeof(buf), "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(ms.count()));
    return buf;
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
        {"debug", Level::Debug}, {"info", Level::Info},   {"warn", Level::Warn},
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

std::string SprintfArgs(std::string_view format, std::span<const Arg> args) {
    std::string out;
    out.reserve(format.size() + 16 * args.size());
    size_t next = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        char c = format[i];
        if (c != '%' || i + 1 == format.size()) {
            out += c;
            continue;
        }
        char verb = format[++i];
        if (verb == '%') {
            out += '%';
            continue;
        }
        if (verb == '+' && i + 1 < format.size() && format[i + 1] == 'v') {
            verb = format[++i];
        }
        if (next >= args.size()) {
            out += "%!";
            out += verb;
            out += "(MISSING)";
            continue;
        }
        const Arg& a = args[next++];
        if (verb == 'f' && (a.K == Arg::Kind::Float || a.K == Arg::Kind::Int ||
                            a.K == Arg::Kind::Uint)) {
            double v = a.K == Arg::Kind::Float ? a.Float
                       : a.K == Arg::Kind::Int ? static_cast<double>(a.Int)
                                               : static_cast<double>(a.Uint);
            char buf[512];
            std::snprintf(buf, sizeof(buf), "%.6f", v);
            out += buf;
            continue;
        }
        appendDefault(out, a);
    }
    for (; next < args.size(); ++next) {
        out += next == 0 || out.find("%!(EXTRA ") == std::string::npos ? "%!(EXTRA " : ", ";
        appendDefault(out, args[next]);
        if (next + 1 == args.size()) {
            out += ')';
        }
    }
    return out;
}

std::string SprintArgs(std::span<const Arg> args) {
    std::string out;
    for (size_t i = 0; i < args.size(); ++i) {
        bool isText = args[i].K == Arg::Kind::Text;
        if (i > 0 && !isText && args[i - 1].K != Arg::Kind::Text) {
            out += ' ';
        }
        appendDefault(out, args[i]);
    }
    return out;
}

bool SugaredLogger::Enabled(Level level) const {
    return static_cast<int>(level) >= consoleLevel.load(std::memory_order_relaxed);
}

void SugaredLogger::Write(Level level,
                          const std::source_location& loc,
                          std::string_view message) const {
    std::string line = timeText();
    line += '\t';
    line += LevelName(level);
    line += "\tgid: ";
    line += std::to_string(goId());
    line += ' ';
    line += loc.file_name();
    line += ':';
    line += std::to_string(loc.line());
    line += '\t';
    line += message;
    line += '\n';
    std::lock_guard lock(consoleMu);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

void InitLoggerWithConfig(const core::core_conf::LogConfig& cfg) {
    consoleLevel.store(static_cast<int>(getLogLevel(cfg.Level)));
    char buf[4096];
    const char* cwd = getcwd(buf, sizeof(buf));
    Log.Write(Level::Info, std::source_location::current(), cwd ? cwd : "");
}

int64_t goId() {
    return currentGoId;
}

void SetGoId(int64_t id) {
    currentGoId = id;
}

}  // namespace core::flog
