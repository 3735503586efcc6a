#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <librdkafka/rdkafka.h>

namespace core::flog {

struct KafkaOptions {
    std::vector<std::string> Addrs;  // host:port of each broker
    std::string Topic;
    int32_t Partition = 0;
    std::chrono::milliseconds ConnectTimeout{10000};   // for a broker to answer at start
    std::chrono::milliseconds DeliveryTimeout{40400};  // for one line's delivery, retries included
};

class LogKafka;

// The connected writer, or the reason no broker could be reached.
struct KafkaConnectResult {
    std::unique_ptr<LogKafka> Kafka;
    std::string Err;
};

// The Kafka output's writer: a synchronous producer that sends each line as one message to one
// topic and partition and waits for the brokers' acknowledgement (all in-sync replicas).
class LogKafka {
public:
    // Creates the producer and waits up to opts.ConnectTimeout for a broker to answer a metadata
    // request; fails at once when every broker has refused the connection.
    static KafkaConnectResult Connect(const KafkaOptions& opts);

    // Drops lines still in flight and closes the producer.
    ~LogKafka();

    LogKafka(const LogKafka&) = delete;
    LogKafka& operator=(const LogKafka&) = delete;

    // Sends line as one message without key and waits for its delivery report. Returns the
    // reason when it was not delivered, else "". Any number of tasks may call at once; each
    // waits only for its own message.
    std::string Write(std::string_view line);

    const std::string Topic;
    const int32_t Partition;

private:
    explicit LogKafka(const KafkaOptions& opts);

    static void onDelivery(rd_kafka_t* rk, const rd_kafka_message_t* msg, void* opaque);
    static void onError(rd_kafka_t* rk, int err, const char* reason, void* opaque);

    std::string waitForBroker(std::chrono::milliseconds timeout);

    const std::chrono::milliseconds deliveryTimeout;
    rd_kafka_t* producer = nullptr;
    rd_kafka_topic_t* topic = nullptr;
    std::thread poller;  // serves delivery reports and client errors
    std::atomic<bool> stopping{false};

    std::mutex errMu;
    std::string lastError;  // the client's latest error text
    std::atomic<bool> allBrokersDown{false};
};

}  // namespace core::flog
