// Line layouts, the console destination and the output sink shared by every destination.

#include <cerrno>
#include <ctime>
#include <system_error>

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "lib/qel-server-core/core/flog/internal.h"

namespace core::flog {

// How many leading characters getCallerEncoder cuts from a relative source path. Relaxed access is
// enough, as the number guards no other data.
std::atomic<size_t> callerPathSliceIndex{0};

namespace {

// ANSI sequences for magenta, blue, yellow and red; red also serves each level not listed.
std::string_view levelColour(Level level) {
    switch (level) {
        case Level::Debug:
            return "\x1b[35m";
        case Level::Info:
            return "\x1b[34m";
        case Level::Warn:
            return "\x1b[33m";
        default:
            return "\x1b[31m";
    }
}

// One line: time, level, caller text, message (which carries the stack of error entries), then a
// line feed. Development lines use spaces and a coloured level name, production lines tabs.
class LineLayout final : public spdlog::formatter {
public:
    explicit LineLayout(bool development) : development(development) {}

    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        const char sep = development ? ' ' : '\t';
        const Level level = fromSpdLevel(msg.level);
        const std::string time = getTimeEncoder(msg.time);
        dest.append(time.data(), time.data() + time.size());
        dest.push_back(sep);
        if (development) {
            const std::string_view colour = levelColour(level);
            dest.append(colour.data(), colour.data() + colour.size());
        }
        const std::string_view name = LevelName(level);
        dest.append(name.data(), name.data() + name.size());
        if (development) {
            // Ends the colour here, so that the caller and the message keep the terminal's own.
            const std::string_view reset = "\x1b[0m";
            dest.append(reset.data(), reset.data() + reset.size());
        }
        dest.push_back(sep);
        // The sink runs on the task that logs, so goId() names that task.
        const std::string caller =
            getCallerEncoder(msg.source.filename, msg.source.line, goId(),
                             callerPathSliceIndex.load(std::memory_order_relaxed));
        dest.append(caller.data(), caller.data() + caller.size());
        dest.push_back(sep);
        dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
        dest.push_back('\n');
    }

    std::unique_ptr<spdlog::formatter> clone() const override {
        return std::make_unique<LineLayout>(development);
    }

private:
    bool development;
};

}  // namespace

// Converts by number, so the values of Level must stay equal to those of spdlog's enum.
// fromSpdLevel relies on the same match.
spdlog::level::level_enum spdLevel(Level level) {
    return static_cast<spdlog::level::level_enum>(static_cast<int>(level));
}

Level fromSpdLevel(spdlog::level::level_enum level) {
    return static_cast<Level>(static_cast<int>(level));
}

std::string getTimeEncoder(Clock::time_point t) {
    // Floor rather than truncation keeps the milliseconds within 0 to 999 even before the epoch:
    // -1 ms becomes second -1 and 999 ms. It also leaves to_time_t no fraction to round.
    const auto ms = std::chrono::floor<std::chrono::milliseconds>(t);
    const auto secs = std::chrono::floor<std::chrono::seconds>(ms);
    const std::time_t tt = Clock::to_time_t(secs);
    std::tm tm{};
    // Fills the caller's own struct, unlike localtime, so several tasks can format times at once.
    localtime_r(&tt, &tm);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                       (ms - secs).count());
}

std::string getCallerEncoder(const char* file, int line, int64_t gid, size_t sliceIndex) {
    if (file == nullptr || *file == '\0') {
        return "undefined";
    }
    const std::string_view path(file);
    if (path.front() == '/') {
        return fmt::format("gid: {} {}:{}", gid, path, line);
    }
    // An index past the end (a path shorter than the working directory's prefix) cuts all.
    const std::string_view tail = sliceIndex < path.size() ? path.substr(sliceIndex) : "";
    return fmt::format("gid: {} .{}:{}", gid, tail, line);
}

std::unique_ptr<spdlog::formatter> getEncoder() {
    return std::make_unique<LineLayout>(false);
}

std::unique_ptr<spdlog::formatter> getDevelopmentEncoder() {
    return std::make_unique<LineLayout>(true);
}

size_t pathSliceIndex(std::string_view workDir) {
    // Markers are tried in this order, and the last occurrence of the first one found wins. The
    // index points at the marker's leading separator, so "/srv/game/src/kz4" gives 9; "/w" has no
    // marker and gives its length, 2.
    for (std::string_view marker : {"/src/", "\\src\\", "\\lib\\"}) {
        const size_t at = workDir.rfind(marker);
        if (at != std::string_view::npos) {
            return at;
        }
    }
    return workDir.size();
}

bool isDebugModeFor(std::string_view workDir) {
    // Only a path that starts with a slash turns debug mode off, so a Windows path with a drive
    // letter counts as debug.
    return workDir.empty() || workDir.front() != '/';
}

// Call it right after the failed call, before anything else can change errno.
std::string errnoReason() {
    return std::error_code(errno, std::generic_category()).message();
}

// Returns "" on success and the reason otherwise. write may take only part of the data, so the
// loop goes on with the rest; when it fails midway, the first part has already gone out.
std::string writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            // A signal came before any byte was written, so the same write is tried again.
            if (errno == EINTR) {
                continue;
            }
            return errnoReason();
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

void reportWriteError(Clock::time_point t, std::string_view reason) {
    const std::string report = getTimeEncoder(t) + " write error: " + std::string(reason) + "\n";
    // Nothing more can be done when standard error itself fails.
    (void)writeAll(STDERR_FILENO, report);
}

LineSink::LineSink(std::unique_ptr<spdlog::formatter> layout, LineWriter writer)
    : layout(std::move(layout)), writer(std::move(writer)) {}

// No lock is taken here, so one task's slow writer does not hold up another's; Console::Write
// brings its own. A failed write is reported with the entry's time and does not reach the caller.
void LineSink::log(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t line;
    layout->format(msg, line);
    const std::string err = writer(std::string_view(line.data(), line.size()));
    if (!err.empty()) {
        reportWriteError(msg.time, err);
    }
}

// The layout is built in code, so a pattern has no effect.
void LineSink::set_pattern(const std::string& /*pattern*/) {}

void LineSink::set_formatter(std::unique_ptr<spdlog::formatter> newLayout) {
    // Swapped without a lock, so no task may be inside log at that moment.
    layout = std::move(newLayout);
}

Console::~Console() {
    // True for a file from openConsole, which closes with its last user.
    if (owned) {
        ::close(fd);
    }
}

std::string Console::Write(std::string_view line) {
    // Held over the whole line, since writeAll may need several writes and another task's line
    // must not land between them.
    std::lock_guard lock(mu);
    return writeAll(fd, line);
}

std::shared_ptr<Console> standardConsole(int fd) {
    // Never destroyed: tasks may still write while the process exits.
    static const auto* out = new std::shared_ptr<Console>(std::make_shared<Console>(STDOUT_FILENO));
    static const auto* err = new std::shared_ptr<Console>(std::make_shared<Console>(STDERR_FILENO));
    // Callers for one stream share one Console and so one mutex. Any descriptor other than
    // standard error gives standard output.
    return fd == STDERR_FILENO ? *err : *out;
}

// "stderr" wins even in debug mode; otherwise debug mode ignores a file name and uses standard
// output.
std::shared_ptr<Console> openConsole(const std::string& stdoutCfg, bool debugMode) {
    if (stdoutCfg == "stderr") {
        return standardConsole(STDERR_FILENO);
    }
    if (debugMode || stdoutCfg == "stdout") {
        return standardConsole(STDOUT_FILENO);
    }
    // O_APPEND puts each write at the current end of the file, even when another process writes to
    // it as well.
    const int fd = ::open(stdoutCfg.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    // A file that cannot be opened does not stop the start: lines go to standard output instead.
    if (fd < 0) {
        return standardConsole(STDOUT_FILENO);
    }
    return std::make_shared<Console>(fd, true);
}

}  // namespace core::flog
