#include "lib/qel-server-core/core/flog/kafka_sink.h"

#include <condition_variable>

#include <fmt/format.h>

namespace core::flog {

namespace {

// One message's delivery report, shared by the sending task and the poller thread.
struct Delivery {
    std::mutex Mu;
    std::condition_variable Cv;
    bool Done = false;
    rd_kafka_resp_err_t Err = RD_KAFKA_RESP_ERR_NO_ERROR;
};

// The client's own log lines stay out of the server's output: connection failures surface as
// the start-up fault, lost lines as write error reports.
void quietLog(const rd_kafka_t* /*rk*/, int /*level*/, const char* /*fac*/, const char* /*buf*/) {}

std::string joinAddrs(const std::vector<std::string>& addrs) {
    std::string out;
    for (const auto& a : addrs) {
        if (!out.empty()) {
            out += ',';
        }
        out += a;
    }
    return out;
}

}  // namespace

LogKafka::LogKafka(const KafkaOptions& opts)
    : Topic(opts.Topic), Partition(opts.Partition), deliveryTimeout(opts.DeliveryTimeout) {}

KafkaConnectResult LogKafka::Connect(const KafkaOptions& opts) {
    if (opts.Addrs.empty()) {
        return {nullptr, "no broker address"};
    }
    std::unique_ptr<LogKafka> k(new LogKafka(opts));
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    const std::pair<const char*, std::string> settings[] = {
        {"bootstrap.servers", joinAddrs(opts.Addrs)},
        {"acks", "all"},
        {"message.send.max.retries", "3"},
        {"retry.backoff.ms", "100"},
        {"request.timeout.ms", "10000"},
        {"message.max.bytes", "1000000"},
        {"compression.codec", "none"},
        // Each line is sent on its own and waited for: nothing is gained by holding it back.
        {"linger.ms", "0"},
        {"message.timeout.ms", std::to_string(opts.DeliveryTimeout.count())},
    };
    char errstr[512];
    for (const auto& [name, value] : settings) {
        if (rd_kafka_conf_set(conf, name, value.c_str(), errstr, sizeof(errstr)) !=
            RD_KAFKA_CONF_OK) {
            rd_kafka_conf_destroy(conf);
            return {nullptr, errstr};
        }
    }
    rd_kafka_conf_set_opaque(conf, k.get());
    rd_kafka_conf_set_dr_msg_cb(conf, onDelivery);
    rd_kafka_conf_set_error_cb(conf, onError);
    rd_kafka_conf_set_log_cb(conf, quietLog);
    k->producer = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof(errstr));
    if (k->producer == nullptr) {
        rd_kafka_conf_destroy(conf);
        return {nullptr, errstr};
    }
    k->topic = rd_kafka_topic_new(k->producer, opts.Topic.c_str(), nullptr);
    if (k->topic == nullptr) {
        return {nullptr, rd_kafka_err2str(rd_kafka_last_error())};
    }
    LogKafka* self = k.get();
    k->poller = std::thread([self] {
        while (!self->stopping.load()) {
            rd_kafka_poll(self->producer, 100);
        }
    });
    if (std::string err = k->waitForBroker(opts.ConnectTimeout); !err.empty()) {
        return {nullptr, err};
    }
    return {std::move(k), ""};
}

std::string LogKafka::waitForBroker(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (allBrokersDown.load() || left.count() <= 0) {
            std::lock_guard lock(errMu);
            return lastError.empty()
                       ? fmt::format("no broker answered within {} ms", timeout.count())
                       : lastError;
        }
        // Short slices, so that a refusal by every broker ends the wait early.
        const rd_kafka_metadata_t* md = nullptr;
        const rd_kafka_resp_err_t err = rd_kafka_metadata(
            producer, 0, nullptr, &md, static_cast<int>(std::min<int64_t>(left.count(), 200)));
        if (err == RD_KAFKA_RESP_ERR_NO_ERROR) {
            rd_kafka_metadata_destroy(md);
            return {};
        }
        if (err != RD_KAFKA_RESP_ERR__TIMED_OUT && err != RD_KAFKA_RESP_ERR__TRANSPORT) {
            std::lock_guard lock(errMu);
            lastError = rd_kafka_err2str(err);
        }
    }
}

LogKafka::~LogKafka() {
    if (poller.joinable()) {
        stopping.store(true);
        poller.join();
    }
    if (producer != nullptr) {
        // Every message gets its delivery report, so nothing a sender shares is left behind.
        rd_kafka_purge(producer, RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT);
        rd_kafka_flush(producer, 1000);
        if (topic != nullptr) {
            rd_kafka_topic_destroy(topic);
        }
        rd_kafka_destroy(producer);
    }
}

std::string LogKafka::Write(std::string_view line) {
    auto delivery = std::make_shared<Delivery>();
    // Owned by the message until its delivery report arrives: onDelivery deletes it.
    auto* opaque = new std::shared_ptr<Delivery>(delivery);
    const rd_kafka_resp_err_t err =
        rd_kafka_producev(producer, RD_KAFKA_V_RKT(topic), RD_KAFKA_V_PARTITION(Partition),
                          RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
                          RD_KAFKA_V_VALUE(const_cast<char*>(line.data()), line.size()),
                          RD_KAFKA_V_OPAQUE(opaque), RD_KAFKA_V_END);
    if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
        delete opaque;
        return rd_kafka_err2str(err);
    }
    // The analyser cannot see that the client now holds opaque.
    std::unique_lock lock(delivery->Mu);  // NOLINT(clang-analyzer-cplusplus.NewDeleteLeaks)
    // The client reports every message within its delivery time-out; the margin only guards
    // against a report that never comes.
    if (!delivery->Cv.wait_for(lock, deliveryTimeout + std::chrono::seconds(5),
                               [&] { return delivery->Done; })) {
        return "no delivery report";
    }
    if (delivery->Err != RD_KAFKA_RESP_ERR_NO_ERROR) {
        return rd_kafka_err2str(delivery->Err);
    }
    return {};
}

void LogKafka::onDelivery(rd_kafka_t* /*rk*/, const rd_kafka_message_t* msg, void* /*opaque*/) {
    auto* owned = static_cast<std::shared_ptr<Delivery>*>(msg->_private);
    {
        std::lock_guard lock((*owned)->Mu);
        (*owned)->Err = msg->err;
        (*owned)->Done = true;
    }
    (*owned)->Cv.notify_all();
    delete owned;
}

void LogKafka::onError(rd_kafka_t* /*rk*/, int err, const char* reason, void* opaque) {
    auto* self = static_cast<LogKafka*>(opaque);
    if (err == RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN) {
        self->allBrokersDown.store(true);
        // Keep the more telling reason of the connection failure before it, if any.
        std::lock_guard lock(self->errMu);
        if (self->lastError.empty()) {
            self->lastError = reason;
        }
        return;
    }
    std::lock_guard lock(self->errMu);
    self->lastError = reason;
}

}  // namespace core::flog
