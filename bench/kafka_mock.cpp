// kafka_mock: a one-broker Kafka cluster on loopback (librdkafka's mock cluster) for the log-in
// burst with the Kafka log output on. Prints its bootstrap address on the first line, then serves
// until it is signalled.
//
//   g++ -O2 -o kafka_mock bench/kafka_mock.cpp -lrdkafka && ./kafka_mock kz4-log
#include <csignal>
#include <cstdio>

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t stopping = 0;

void onSignal(int /*sig*/) {
    stopping = 1;
}

void quietLog(const rd_kafka_t* /*rk*/, int /*level*/, const char* /*fac*/, const char* /*buf*/) {}

}  // namespace

int main(int argc, char** argv) {
    const char* topic = argc > 1 ? argv[1] : "kz4-log";
    char err[512];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set_log_cb(conf, quietLog);
    rd_kafka_t* owner = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof(err));
    if (owner == nullptr) {
        std::fprintf(stderr, "kafka_mock: %s\n", err);
        return 1;
    }
    rd_kafka_mock_cluster_t* cluster = rd_kafka_mock_cluster_new(owner, 1);
    if (cluster == nullptr ||
        rd_kafka_mock_topic_create(cluster, topic, 1, 1) != RD_KAFKA_RESP_ERR_NO_ERROR) {
        std::fprintf(stderr, "kafka_mock: no mock cluster\n");
        return 1;
    }
    std::printf("%s\n", rd_kafka_mock_cluster_bootstraps(cluster));
    std::fflush(stdout);
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    while (stopping == 0) {
        pause();
    }
    rd_kafka_mock_cluster_destroy(cluster);
    rd_kafka_destroy(owner);
    return 0;
}
