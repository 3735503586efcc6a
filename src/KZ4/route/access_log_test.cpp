/*
 * Checks at which moments lines given to WriteAccessLine reach standard output: at once, at a
 * flush, at a full batch, when batching ends, or when the thread ends. The fixture points the
 * process's standard output descriptor at a scratch file, so a test sees only what was really
 * written, not what a batch still holds. Batches belong to threads, so the main thread's batching
 * mode would carry over from test to test; TearDown switches it off.
 */
#include "src/KZ4/route/access_log.h"

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

namespace kz4::route {
namespace {

// Standard output goes to a scratch file for the test's duration; Written reads what reached it.
class AccessLogBatch : public ::testing::Test {
protected:
    void SetUp() override {
        // Text stdio still buffers would otherwise land in the scratch file, because writing a
        // batch flushes stdout first.
        std::fflush(stdout);
        std::FILE* f = std::tmpfile();
        ASSERT_NE(f, nullptr);
        file = f;
        saved = ::dup(STDOUT_FILENO);
        ASSERT_GE(saved, 0);
        ASSERT_GE(::dup2(::fileno(file), STDOUT_FILENO), 0);
    }

    void TearDown() override {
        // Comes before the descriptor is restored, so held lines go to the scratch file; it also
        // drops a callback that may refer to a finished test's local.
        BatchAccessLog(nullptr);
        std::fflush(stdout);
        ::dup2(saved, STDOUT_FILENO);
        ::close(saved);
        std::fclose(file);
    }

    std::string Written() const {
        std::string out;
        char buf[4096];
        ssize_t n = 0;
        off_t at = 0;
        // The duplicated descriptor shares its file offset with standard output; pread leaves that
        // offset alone, so the next batch still appends.
        while ((n = ::pread(::fileno(file), buf, sizeof(buf), at)) > 0) {
            out.append(buf, static_cast<size_t>(n));
            at += n;
        }
        return out;
    }

    std::FILE* file = nullptr;
    int saved = -1;
};

TEST_F(AccessLogBatch, WithoutBatchingEachLineIsWrittenAtOnce) {
    WriteAccessLine("one");
    EXPECT_EQ(Written(), "one\n");
    WriteAccessLine("two");
    EXPECT_EQ(Written(), "one\ntwo\n");
}

TEST_F(AccessLogBatch, BatchWaitsForTheFlushItScheduledOnce) {
    int scheduled = 0;
    BatchAccessLog([&scheduled] { ++scheduled; });
    WriteAccessLine("a");
    WriteAccessLine("b");
    WriteAccessLine("c");
    EXPECT_EQ(Written(), "");
    EXPECT_EQ(scheduled, 1);  // one flush per batch, not per line
    FlushAccessLog();
    EXPECT_EQ(Written(), "a\nb\nc\n");
    FlushAccessLog();  // an empty batch writes nothing
    EXPECT_EQ(Written(), "a\nb\nc\n");
    WriteAccessLine("d");  // the next batch schedules its own flush
    EXPECT_EQ(scheduled, 2);
    BatchAccessLog(nullptr);  // ending batching writes what is held
    EXPECT_EQ(Written(), "a\nb\nc\nd\n");
}

TEST_F(AccessLogBatch, FullBatchIsWrittenWithoutWaitingForTheFlush) {
    BatchAccessLog([] {});
    const std::string line(999, 'x');  // 1000 bytes with its line feed
    size_t lines = 0;
    // 65 lines make 65000 bytes, below the 65536 limit; the 66th makes 66000 and triggers the
    // write.
    while (Written().empty()) {
        WriteAccessLine(line);
        ++lines;
        ASSERT_LE(lines * 1000, AccessLogBatchBytes + 1000) << "no write at the batch size";
    }
    EXPECT_GE(lines * 1000, AccessLogBatchBytes);
    EXPECT_EQ(Written().size(), lines * 1000);  // whole lines only
}

TEST_F(AccessLogBatch, EndingThreadWritesItsBatchAndThreadsKeepLinesWhole) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            BatchAccessLog([] {});
            // One thread's lines come to about 37 KB, below the batch size, so all of them wait
            // for the thread's end.
            for (int i = 0; i < 2000; ++i) {
                WriteAccessLine("thread " + std::to_string(t) + " line " + std::to_string(i));
            }
            // No flush: the thread's end writes the rest.
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    const std::string out = Written();
    std::vector<int> next(4, 0);
    size_t pos = 0;
    while (pos < out.size()) {
        const size_t end = out.find('\n', pos);
        ASSERT_NE(end, std::string::npos);
        const std::string line = out.substr(pos, end - pos);
        int t = -1;
        int i = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d", &t, &i), 2) << line;
        ASSERT_TRUE(t >= 0 && t < 4) << line;
        // Batches of different threads may come in any order, but within one thread the numbers
        // must rise by one from 0.
        EXPECT_EQ(i, next[static_cast<size_t>(t)]) << "out of order or cut: " << line;
        next[static_cast<size_t>(t)] = i + 1;
        pos = end + 1;
    }
    EXPECT_EQ(next, std::vector<int>(4, 2000));
}

}  // namespace
}  // namespace kz4::route
