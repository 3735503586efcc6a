#include "src/KZ4/route/access_log.h"

#include <cstdio>
#include <string>
#include <utility>

#include "lib/qel-server-core/core/flog/flog.h"

namespace kz4::route {

namespace {

// The batches go out through the logger's writer of that output, under its lock: a write to a
// pipe larger than the pipe's atomic size would otherwise interleave with another thread's batch
// or with a log line. A closed or full output loses the lines, as a failed fwrite did.
void writeOut(std::string_view text) {
    if (text.empty()) {
        return;
    }
    // Lines the standard library still buffers for standard output go first.
    std::fflush(stdout);
    (void)core::flog::WriteRequestLines(text);
}

struct Batch {
    std::string Text;
    std::function<void()> ScheduleFlush;  // empty: the thread does not batch
    bool Scheduled = false;               // a flush is on its way

    Batch() {
        Text.reserve(AccessLogBatchBytes + 256);
    }

    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    // A thread that ends (or the process, for the main thread) writes what it still holds.
    ~Batch() {
        writeOut(Text);
    }
};

Batch& batch() {
    thread_local Batch b;
    return b;
}

}  // namespace

void WriteAccessLine(std::string_view line) {
    Batch& b = batch();
    b.Text.append(line);
    b.Text.push_back('\n');
    if (!b.ScheduleFlush || b.Text.size() >= AccessLogBatchBytes) {
        FlushAccessLog();
        return;
    }
    if (!b.Scheduled) {
        b.Scheduled = true;
        b.ScheduleFlush();
    }
}

void FlushAccessLog() {
    Batch& b = batch();
    // A flush scheduled earlier may still come; it then finds an empty batch.
    b.Scheduled = false;
    if (b.Text.empty()) {
        return;
    }
    writeOut(b.Text);
    b.Text.clear();
}

void BatchAccessLog(std::function<void()> scheduleFlush) {
    FlushAccessLog();
    batch().ScheduleFlush = std::move(scheduleFlush);
}

}  // namespace kz4::route
