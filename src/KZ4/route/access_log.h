#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

// The request-logging lines on standard output, written in batches: under load an I/O loop answers
// many requests per turn, and one write for all of their lines costs a fraction of one write each.
namespace kz4::route {

// A batch is written as soon as it holds this many bytes.
inline constexpr size_t AccessLogBatchBytes = size_t{64} * 1024;

// Adds line and a line feed to this thread's batch. Written at once unless the thread batches
// (BatchAccessLog); then by the next FlushAccessLog on this thread, or as soon as the batch
// reaches AccessLogBatchBytes, or when the thread ends. Lines stay whole and in their order.
void WriteAccessLine(std::string_view line);

// Writes this thread's batch to standard output in one write (nothing when it is empty). Batches
// of different threads never mix within a line.
void FlushAccessLog();

// Makes this thread's lines wait in a batch. scheduleFlush is called when a batch gets its first
// line and must arrange one FlushAccessLog call on this thread once its loop has run the work that
// is ready; for an Asio loop: post FlushAccessLog to the thread's context. An empty function ends
// batching after writing what is held.
void BatchAccessLog(std::function<void()> scheduleFlush);

}  // namespace kz4::route
