/*
 * Appends log lines to one file and, when the next line would pass the size limit, renames that
 * file to a name carrying the time and starts an empty one. Write does this on the caller's thread
 * under mu; deleting and compressing old files happens on a background thread, started at the
 * first request and steered by flags under cleanMu. The time in a rotated name is the only record
 * of a backup's age, so writing and parsing names must agree on layout and time zone. Destruction
 * finishes a pending clean-up before the thread is joined.
 */
#include "lib/qel-server-core/core/flog/file_sink.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <optional>
#include <set>
#include <vector>

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace core::flog {

namespace fs = std::filesystem;

namespace {

constexpr int64_t megabyte = int64_t{1024} * 1024;
constexpr std::string_view compressSuffix = ".gz";
// Must match the format in timeStamp character for character: parseTimeStamp takes the length, the
// separators and the digit positions from it.
constexpr std::string_view backupTimeLayout = "YYYY-MM-DDTHH-MM-SS.mmm";

// The parts of a rotated name: "<Prefix><time><Ext>", where Prefix is the file name without its
// extension followed by a dash.
struct NameParts {
    fs::path Dir;
    std::string Prefix;
    std::string Ext;
};

// Splits at the last dot: "logs/app.log" gives "logs", "app-" and ".log". A name without a dot
// gets an empty Ext.
NameParts nameParts(const std::string& filename) {
    const fs::path path(filename);
    const std::string base = path.filename().string();
    const size_t dot = base.rfind('.');
    NameParts p;
    // A bare file name has no parent path, and listing the directory needs one that can be opened.
    p.Dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    p.Ext = dot == std::string::npos ? "" : base.substr(dot);
    p.Prefix = base.substr(0, base.size() - p.Ext.size()) + "-";
    return p;
}

std::string timeStamp(Clock::time_point t, bool localTime) {
    // Rounding down twice leaves a remainder of 0 to 999, so the last field always has three
    // digits: 1.234 s after the epoch in UTC gives "1970-01-01T00-00-01.234".
    const auto ms = std::chrono::floor<std::chrono::milliseconds>(t);
    const auto secs = std::chrono::floor<std::chrono::seconds>(ms);
    const std::time_t tt = Clock::to_time_t(secs);
    std::tm tm{};
    if (localTime) {
        localtime_r(&tt, &tm);
    } else {
        gmtime_r(&tt, &tm);
    }
    return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                       (ms - secs).count());
}

// Reads a time written by timeStamp; nothing when text is not one.
std::optional<Clock::time_point> parseTimeStamp(std::string_view text, bool localTime) {
    // Equal lengths make it valid to index the layout and the text together below.
    if (text.size() != backupTimeLayout.size()) {
        return std::nullopt;
    }
    // The layout has six separators, so field runs from 0 to 6 and stays inside the array.
    int fields[7] = {};
    int field = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char want = backupTimeLayout[i];
        const char c = text[i];
        const bool digit = c >= '0' && c <= '9';
        if (want == '-' || want == 'T' || want == '.') {
            if (c != want) {
                return std::nullopt;
            }
            ++field;
            continue;
        }
        if (!digit) {
            return std::nullopt;
        }
        // Builds the number digit by digit: "234" becomes 2, 23, then 234.
        fields[field] = fields[field] * 10 + (c - '0');
    }
    std::tm tm{};
    tm.tm_year = fields[0] - 1900;
    tm.tm_mon = fields[1] - 1;
    tm.tm_mday = fields[2];
    tm.tm_hour = fields[3];
    tm.tm_min = fields[4];
    tm.tm_sec = fields[5];
    // Lets mktime work out whether summer time applied at that moment; a fixed 0 would read summer
    // stamps as standard time.
    tm.tm_isdst = -1;
    const std::time_t secs = localTime ? std::mktime(&tm) : timegm(&tm);
    return Clock::from_time_t(secs) + std::chrono::milliseconds(fields[6]);
}

struct Backup {
    std::string Name;  // file name inside the directory
    // Taken from the name, not from the file's modification time.
    Clock::time_point Time;
    bool Compressed = false;
};

// The rotated files of filename found in its directory, newest first.
std::vector<Backup> listBackups(const RotatingFileOptions& opts) {
    const NameParts parts = nameParts(opts.Filename);
    std::vector<Backup> out;
    // With an error code, a directory that cannot be opened gives an empty list instead of an
    // exception.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(parts.Dir, ec)) {
        std::error_code typeEc;
        if (!entry.is_regular_file(typeEc)) {
            continue;
        }
        const std::string name = entry.path().filename().string();
        std::string_view rest(name);
        // The file being written never matches, since "app.log" lacks the dash of "app-".
        if (!rest.starts_with(parts.Prefix)) {
            continue;
        }
        rest.remove_prefix(parts.Prefix.size());
        bool compressed = false;
        if (rest.ends_with(compressSuffix)) {
            rest.remove_suffix(compressSuffix.size());
            compressed = true;
        }
        if (!rest.ends_with(parts.Ext)) {
            continue;
        }
        rest.remove_suffix(parts.Ext.size());
        // Other files can share the prefix and extension, such as "app-old.log"; the strict time
        // check keeps them off the list and so out of reach of deletion.
        const auto t = parseTimeStamp(rest, opts.LocalTime);
        if (t) {
            out.push_back(Backup{name, *t, compressed});
        }
    }
    // The clean-up counts backups from the front, so this order decides which ones are kept.
    std::sort(out.begin(), out.end(),
              [](const Backup& a, const Backup& b) { return a.Time > b.Time; });
    return out;
}

// Call it straight after the failed call, before anything else can change errno.
std::string errnoText(std::string_view what, const std::string& path) {
    return fmt::format("{} {}: {}", what, path, errnoReason());
}

// Writes src gzip-compressed to dst with src's permissions, then removes src. On failure the
// partial dst is removed and src stays.
std::string compressFile(const std::string& src, const std::string& dst) {
    const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        return errnoText("failed to open log file", src);
    }

    struct stat st {};

    ::fstat(in, &st);
    const mode_t mode = st.st_mode & 07777;
    // O_TRUNC lets a new attempt overwrite a partial copy left by an interrupted compression.
    const int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (out < 0) {
        // The message is built before close, which may set errno itself.
        std::string err = errnoText("failed to open compressed log file", dst);
        ::close(in);
        return err;
    }
    ::fchmod(out, mode);
    // On success gz owns the descriptor and gzclose closes it; only when this fails must out be
    // closed by hand.
    gzFile gz = gzdopen(out, "wb");
    if (gz == nullptr) {
        ::close(out);
        ::close(in);
        ::unlink(dst.c_str());
        return "failed to start compressing " + src;
    }
    std::string err;
    char buf[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(in, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            err = errnoText("failed to read log file", src);
            break;
        }
        if (n == 0) {
            break;
        }
        if (gzwrite(gz, buf, static_cast<unsigned>(n)) != n) {
            err = "failed to compress " + src;
            break;
        }
    }
    // gzclose writes out buffered data and the gzip trailer, so a full disk may show up only here.
    // It runs after a failed loop too, to release the descriptor, and an earlier error is kept
    // over its own.
    if (gzclose(gz) != Z_OK && err.empty()) {
        err = "failed to finish " + dst;
    }
    ::close(in);
    if (!err.empty()) {
        ::unlink(dst.c_str());
        return err;
    }
    // The source goes only once the copy is complete. An interruption before this leaves both
    // files, which the clean-up counts as one backup.
    if (::unlink(src.c_str()) != 0) {
        return errnoText("failed to remove log file", src);
    }
    return {};
}

}  // namespace

RotatingFileOptions FileOptionsFromConfig(const core::core_conf::LogFileOptions& cfg) {
    RotatingFileOptions opts;
    opts.Filename = cfg.Filename;
    // Without a configured name the log goes to the temporary directory, named after the running
    // program.
    if (opts.Filename.empty()) {
        std::error_code ec;
        fs::path tmp = fs::temp_directory_path(ec);
        if (ec) {
            tmp = "/tmp";
        }
        opts.Filename = (tmp / (std::string(program_invocation_short_name) + ".log")).string();
    }
    // MaxSize is in MiB; zero or a negative value gives 100 * 1048576 = 104857600 bytes.
    opts.MaxBytes = (cfg.MaxSize > 0 ? cfg.MaxSize : 100) * megabyte;
    opts.MaxAge = cfg.MaxAge;
    opts.MaxBackups = cfg.MaxBackups;
    opts.LocalTime = cfg.LocalTime;
    opts.Compress = cfg.Compress;
    return opts;
}

// The backup stays in the log's own directory, where listBackups looks for it and a rename needs
// no copying: "logs/app.log" becomes "logs/app-2024-05-06T07-08-09.010.log".
std::string BackupName(const std::string& filename, Clock::time_point t, bool localTime) {
    const NameParts parts = nameParts(filename);
    return (parts.Dir / (parts.Prefix + timeStamp(t, localTime) + parts.Ext)).string();
}

// Opens nothing; the first Write does, so problems with the path are reported there.
RotatingFile::RotatingFile(RotatingFileOptions opts) : opts(std::move(opts)) {}

RotatingFile::~RotatingFile() {
    {
        // Setting the flag under the lock keeps the cleaner from missing it between testing its
        // condition and going to sleep.
        std::lock_guard lock(cleanMu);
        stopping = true;
    }
    cleanCv.notify_all();
    // The cleaner uses this object's options and flags, so it must end before they are destroyed.
    // There is no thread if nothing ever asked for a clean-up.
    if (cleaner.joinable()) {
        cleaner.join();
    }
    if (fd >= 0) {
        ::close(fd);
    }
}

// Called by the writer for backup names and by the cleaner for the age limit, so a replacement
// clock must cope with both threads.
Clock::time_point RotatingFile::now() const {
    return opts.Now ? opts.Now() : Clock::now();
}

// Returns an empty string on success, else the reason. Holding mu throughout keeps the size check,
// the rotation and the write together.
std::string RotatingFile::Write(std::string_view line) {
    std::lock_guard lock(mu);
    const auto len = static_cast<int64_t>(line.size());
    // Even an empty file could not hold such a line, so it is refused before anything is rotated.
    if (len > opts.MaxBytes) {
        return fmt::format("write length {} exceeds maximum file size {}", len, opts.MaxBytes);
    }
    // No file is open before the first write or after a failed rotation, so each later Write tries
    // again.
    if (fd < 0) {
        if (std::string err = openExistingOrNew(len); !err.empty()) {
            return err;
        }
    } else if (size + len > opts.MaxBytes) {
        // A file may be filled exactly: with a limit of 100 and 90 bytes written, a line of 10
        // still fits and one of 11 rotates.
        if (std::string err = rotate(); !err.empty()) {
            return err;
        }
    }
    std::string err = writeAll(fd, line);
    if (err.empty()) {
        size += len;
        return {};
    }

    struct stat st {};

    // Part of the line may have reached the file, so the size is read back rather than assumed.
    if (::fstat(fd, &st) == 0) {
        size = st.st_size;
    }
    return fmt::format("write {}: {}", opts.Filename, err);
}

std::string RotatingFile::openExistingOrNew(int64_t lineLen) {
    // Asked for at opening as well as after a rotation, so backups from an earlier run are handled
    // even if this one never fills a file.
    scheduleCleanup();

    struct stat st {};

    if (::stat(opts.Filename.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            return openNew();
        }
        return errnoText("error getting log file info", opts.Filename);
    }
    // The old content counts towards the limit, so a nearly full file from an earlier run is
    // rotated before its first new line.
    if (st.st_size + lineLen > opts.MaxBytes) {
        return rotate();
    }
    fd = ::open(opts.Filename.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) {
        // An existing file that cannot be appended to is moved aside like a full one.
        return openNew();
    }
    size = st.st_size;
    return {};
}

// Overwrites fd without closing it, so callers must come here with no file open: rotate closes
// first, and openExistingOrNew runs only when fd is negative.
std::string RotatingFile::openNew() {
    const fs::path path(opts.Filename);
    if (path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) {
            return fmt::format("can't make directories for new logfile {}: {}",
                               path.parent_path().string(), ec.message());
        }
    }
    // Used for a first file only; a replacement takes over the mode of the file it moves aside.
    mode_t mode = 0644;

    struct stat st {};

    if (::stat(opts.Filename.c_str(), &st) == 0) {
        mode = st.st_mode & 07777;
        const std::string backup = BackupName(opts.Filename, now(), opts.LocalTime);
        if (::rename(opts.Filename.c_str(), backup.c_str()) != 0) {
            return errnoText("can't rename log file", opts.Filename);
        }
    }
    const int newFd =
        ::open(opts.Filename.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, mode);
    if (newFd < 0) {
        return errnoText("can't open new logfile", opts.Filename);
    }
    // The creation mode passes through the umask; the old file's permissions are kept exactly.
    ::fchmod(newFd, mode);
    // State changes only after every step has succeeded; a failure above leaves fd negative.
    fd = newFd;
    size = 0;
    return {};
}

std::string RotatingFile::rotate() {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
    if (std::string err = openNew(); !err.empty()) {
        return err;
    }
    // Requested after the rename, so the clean-up sees the new backup.
    scheduleCleanup();
    return {};
}

void RotatingFile::scheduleCleanup() {
    {
        std::lock_guard lock(cleanMu);
        // Requests made before the cleaner wakes merge into this one flag.
        cleanPending = true;
        if (!cleaner.joinable()) {
            cleaner = std::thread([this] { cleanupLoop(); });
        }
    }
    cleanCv.notify_all();
}

void RotatingFile::WaitCleanup() {
    std::unique_lock lock(cleanMu);
    // The cleaner swaps pending for running under the same lock, so a waiter never sees both false
    // between request and finish.
    cleanCv.wait(lock, [this] { return !cleanPending && !cleanRunning; });
}

void RotatingFile::cleanupLoop() {
    std::unique_lock lock(cleanMu);
    for (;;) {
        cleanCv.wait(lock, [this] { return cleanPending || stopping; });
        // A request made before stopping still runs, so no rotated file is left behind.
        if (!cleanPending) {
            return;
        }
        // Cleared before the work starts, so a request arriving during it causes another round.
        cleanPending = false;
        cleanRunning = true;
        // Compressing can take long; without the lock held, a writer that rotates meanwhile can
        // still leave its request.
        lock.unlock();
        cleanup();
        lock.lock();
        cleanRunning = false;
        // Wakes WaitCleanup, which shares this condition variable with the cleaner.
        cleanCv.notify_all();
    }
}

// Deletes rotated files beyond the newest MaxBackups, then those older than MaxAge days, then
// compresses the rest. Failures are left for the next clean-up: the lines themselves were written.
void RotatingFile::cleanup() {
    if (opts.MaxBackups <= 0 && opts.MaxAge <= 0 && !opts.Compress) {
        return;
    }
    const fs::path dir = nameParts(opts.Filename).Dir;
    std::vector<Backup> backups = listBackups(opts);
    std::vector<Backup> remaining;
    std::vector<Backup> remove;
    if (opts.MaxBackups > 0) {
        // A file and its compressed copy (a compression cut short) count as one backup.
        std::set<std::string> kept;
        for (auto& b : backups) {
            std::string plain = b.Name;
            if (b.Compressed) {
                plain.resize(plain.size() - compressSuffix.size());
            }
            // The set ignores repeats. With MaxBackups 2 and the files A, A.gz, B, C from newest
            // to oldest, its size goes 1, 1, 2, 3, so only C is removed.
            kept.insert(plain);
            if (static_cast<int64_t>(kept.size()) > opts.MaxBackups) {
                remove.push_back(std::move(b));
            } else {
                remaining.push_back(std::move(b));
            }
        }
        backups = std::move(remaining);
        // The age pass below fills this list again from the backups that survived the count.
        remaining.clear();
    }
    if (opts.MaxAge > 0) {
        const Clock::time_point cutoff = now() - std::chrono::hours(24) * opts.MaxAge;
        for (auto& b : backups) {
            if (b.Time < cutoff) {
                remove.push_back(std::move(b));
            } else {
                remaining.push_back(std::move(b));
            }
        }
        backups = std::move(remaining);
    }
    for (const auto& b : remove) {
        std::error_code ec;
        fs::remove(dir / b.Name, ec);
    }
    if (opts.Compress) {
        for (const auto& b : backups) {
            // Finished copies are skipped; a plain file whose partial copy is still there is
            // compressed again over it.
            if (!b.Compressed) {
                const std::string src = (dir / b.Name).string();
                (void)compressFile(src, src + std::string(compressSuffix));
            }
        }
    }
}

}  // namespace core::flog
