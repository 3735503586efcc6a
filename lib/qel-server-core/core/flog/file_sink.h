#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "lib/qel-server-core/core/core_conf/core_conf.h"
#include "lib/qel-server-core/core/flog/internal.h"

namespace core::flog {

// How the rotating file behaves; see FileOptionsFromConfig for the configuration's meaning.
struct RotatingFileOptions {
    std::string Filename;
    int64_t MaxBytes = int64_t{100} * 1024 * 1024;  // size limit of one file in bytes
    int64_t MaxAge = 0;                             // days a rotated file is kept; 0 keeps them all
    int64_t MaxBackups = 0;                  // rotated files kept, the newest; 0 keeps them all
    bool LocalTime = false;                  // rotated names in local time, else UTC
    bool Compress = false;                   // gzip rotated files
    std::function<Clock::time_point()> Now;  // rotation and age clock; the system clock when empty
};

// The options a configuration gives: MaxSize in MiB with 0 meaning 100; an empty Filename means
// "<temporary directory>/<program name>.log".
RotatingFileOptions FileOptionsFromConfig(const core::core_conf::LogFileOptions& cfg);

// The name a file takes when rotated at t: "dir/app.log" becomes
// "dir/app-2024-05-01T10-00-00.123.log" (local time or UTC).
std::string BackupName(const std::string& filename, Clock::time_point t, bool localTime);

// A log file that is moved aside and replaced by an empty one before it would grow past its
// size limit. Old rotated files are deleted and compressed on a clean-up thread of its own.
// Write may be called from any task; writes and rotations are serialised by a lock.
class RotatingFile {
public:
    explicit RotatingFile(RotatingFileOptions opts);

    // Closes the file after any pending clean-up has run.
    ~RotatingFile();

    RotatingFile(const RotatingFile&) = delete;
    RotatingFile& operator=(const RotatingFile&) = delete;

    // Appends one line, rotating first when it would not fit. Returns the reason when the line
    // was not written (longer than the size limit; file not opened, created or rotated), else "".
    std::string Write(std::string_view line);

    // Blocks until no clean-up is pending or running.
    void WaitCleanup();

private:
    Clock::time_point now() const;
    std::string openExistingOrNew(int64_t lineLen);
    std::string openNew();
    std::string rotate();
    void scheduleCleanup();
    void cleanupLoop();
    void cleanup();

    const RotatingFileOptions opts;

    std::mutex mu;  // guards fd and size
    int fd = -1;
    int64_t size = 0;

    std::mutex cleanMu;  // guards the clean-up flags
    std::condition_variable cleanCv;
    bool cleanPending = false;
    bool cleanRunning = false;
    bool stopping = false;
    std::thread cleaner;
};

}  // namespace core::flog
