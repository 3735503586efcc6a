#include <atomic>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <sys/wait.h>

#include "pb/slot/slot.pb.h"

#include "tests/e2e/harness.h"

namespace {

using kz4::e2e::Client;
using kz4::e2e::Process;
using kz4::e2e::Tree;

constexpr const char* topic = "kz4-log";

void quietLog(const rd_kafka_t*, int, const char*, const char*) {}

rd_kafka_conf_t* quietConf() {
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set_log_cb(conf, quietLog);
    return conf;
}

std::string kafkaYaml(int port, const std::string& addrs) {
    return "Logger:\n  Stdout: stdout\n  Level: debug\n  LogKafkaConfig:\n    Enable: true\n"
           "    Topic: " +
           std::string(topic) + "\n    Partition: 0\n    Addrs: " + addrs +
           "\n    Level: debug\nKZ4:\n  Server:\n    Listen: 127.0.0.1:" + std::to_string(port) +
           "\n    Name: kz4-e2e\n";
}

// A one-broker mock Kafka cluster on loopback, owned by the test process.
class KafkaE2E : public testing::Test {
protected:
    void SetUp() override {
        char err[256];
        owner = rd_kafka_new(RD_KAFKA_PRODUCER, quietConf(), err, sizeof(err));
        ASSERT_NE(owner, nullptr) << err;
        cluster = rd_kafka_mock_cluster_new(owner, 1);
        ASSERT_NE(cluster, nullptr);
        ASSERT_EQ(rd_kafka_mock_topic_create(cluster, topic, 1, 1), RD_KAFKA_RESP_ERR_NO_ERROR);
        port = kz4::e2e::FreePort();
        tree.WriteConfig(kafkaYaml(port, rd_kafka_mock_cluster_bootstraps(cluster)));
        tree.WriteReels();
    }

    void TearDown() override {
        server.reset();  // the server's producer goes before its broker
        if (cluster != nullptr) {
            rd_kafka_mock_cluster_destroy(cluster);
        }
        if (owner != nullptr) {
            rd_kafka_destroy(owner);
        }
    }

    // Every message of the topic's partition 0 that arrives within five seconds, until one holds
    // `want`.
    std::vector<std::string> consumeUntil(const std::string& want) {
        std::vector<std::string> out;
        char err[256];
        rd_kafka_conf_t* conf = quietConf();
        rd_kafka_conf_set(conf, "bootstrap.servers", rd_kafka_mock_cluster_bootstraps(cluster), err,
                          sizeof(err));
        rd_kafka_t* consumer = rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof(err));
        rd_kafka_topic_t* rkt = rd_kafka_topic_new(consumer, topic, nullptr);
        rd_kafka_consume_start(rkt, 0, RD_KAFKA_OFFSET_BEGINNING);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        bool found = false;
        while (!found && std::chrono::steady_clock::now() < deadline) {
            rd_kafka_message_t* msg = rd_kafka_consume(rkt, 0, 200);
            if (msg == nullptr) {
                continue;
            }
            if (msg->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
                out.emplace_back(static_cast<const char*>(msg->payload), msg->len);
                found = out.back().find(want) != std::string::npos;
            }
            rd_kafka_message_destroy(msg);
        }
        rd_kafka_consume_stop(rkt, 0);
        rd_kafka_topic_destroy(rkt);
        rd_kafka_destroy(consumer);
        return out;
    }

    void start() {
        server = std::make_unique<Process>(tree, std::vector<std::string>{});
        ASSERT_TRUE(server->WaitListening(port)) << tree.ReadFile("stderr.log");
    }

    rd_kafka_t* owner = nullptr;
    rd_kafka_mock_cluster_t* cluster = nullptr;
    Tree tree;
    int port = 0;
    std::unique_ptr<Process> server;
};

TEST_F(KafkaE2E, BannerReachesTheTopic) {
    start();
    const auto messages = consumeUntil("服务器(kz4-e2e)启动: 127.0.0.1:" + std::to_string(port));
    ASSERT_FALSE(messages.empty());
    EXPECT_NE(messages.back().find("------------------"), std::string::npos) << messages.back();
}

TEST_F(KafkaE2E, SlowBrokerHoldsOnlyTheLoggingRequest) {
    start();
    rd_kafka_mock_broker_set_rtt(cluster, 1, 3000);
    // A spin with a wrong token logs a warning, which waits for the slow broker's acknowledgement.
    std::atomic<bool> loggedDone{false};
    std::thread logging([&] {
        Client c(port);
        slot::SpinReq req;
        req.set_bet(1);
        c.Post("/kz4/slot/spin", req.SerializeAsString(),
               kz4::e2e::PlayerHeaders("100777", "wrong-token"));
        loggedDone = true;
    });
    // The console comes before Kafka: once the warning shows there, the request is in the send.
    bool inSend = false;
    for (int i = 0; i < 500 && !inSend; ++i) {
        inSend = tree.ReadFile("stdout.log").find("token error100777KZ4") != std::string::npos;
        if (!inSend) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    if (!inSend) {
        logging.join();
        FAIL() << "the warning never reached the console";
    }
    // Meanwhile another connection is served: logins log nothing.
    Client other(port);
    for (int i = 0; i < 5; ++i) {
        auto r = other.Post("/auth/auth", "");
        EXPECT_EQ(r.Status, 200);
        EXPECT_FALSE(r.Body.empty());
    }
    EXPECT_FALSE(loggedDone) << "the logging request was expected to still wait for the broker";
    logging.join();
    EXPECT_TRUE(loggedDone);
    rd_kafka_mock_broker_set_rtt(cluster, 1, 0);
    EXPECT_FALSE(consumeUntil("token error100777KZ4").empty());
}

TEST(KafkaStartup, UnreachableBrokerEndsStartUp) {
    Tree tree;
    const int port = kz4::e2e::FreePort();
    const int closed = kz4::e2e::FreePort();  // nothing listens there
    tree.WriteConfig(kafkaYaml(port, "127.0.0.1:" + std::to_string(closed)));
    tree.WriteReels();
    Process p(tree, {});
    const int status = p.WaitExit(std::chrono::seconds(30));
    ASSERT_NE(status, -1) << "still running";
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The fault is logged on the console; the abnormal end's report goes to standard error.
    const std::string out = tree.ReadFile("stdout.log") + tree.ReadFile("stderr.log");
    EXPECT_NE(out.find("执行异常connect kafka failed: "), std::string::npos) << out;
    EXPECT_NE(out.find("服务异常 restart"), std::string::npos) << out;
}

TEST(FileLog, WritesIntoMissingDirectories) {
    Tree tree;
    const int port = kz4::e2e::FreePort();
    tree.WriteConfig(kz4::e2e::ConfigYaml(port, "info") +
                     "Logger:\n  Stdout: stdout\n  Level: info\n  LogFileConfig:\n"
                     "    Enable: true\n    Filename: " +
                     (tree.Root / "logs/deep/kz4.log").string() + "\n    Level: debug\n");
    tree.WriteReels();
    Process p(tree, {});
    ASSERT_TRUE(p.WaitListening(port)) << tree.ReadFile("stderr.log");
    Client c(port);
    slot::SpinReq req;
    c.Post("/kz4/slot/spin", req.SerializeAsString(), kz4::e2e::PlayerHeaders("1", "bad"));
    std::string log;
    for (int i = 0; i < 100 && log.find("token error1KZ4") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        log = tree.ReadFile("logs/deep/kz4.log");
    }
    EXPECT_NE(log.find("启动"), std::string::npos) << log;
    EXPECT_NE(log.find("token error1KZ4"), std::string::npos) << log;
}

}  // namespace

namespace {

// Lines in which a request line or a log line starts anywhere but at the beginning: the pieces
// of two lines written into each other. (Stack frames under error lines have shapes of their own,
// so whole lines are not matched.)
std::vector<std::string> tornLines(const std::string& text) {
    static const std::regex lineStart(R"((\[KZ4\] |\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\t))");
    std::vector<std::string> torn;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = text.substr(at, end - at);
        std::smatch m;
        if (line.size() > 1 && std::regex_search(line.cbegin() + 1, line.cend(), m, lineStart)) {
            torn.push_back(line.substr(0, 160));
        }
        at = end + 1;
    }
    return torn;
}

}  // namespace

// Standard output is a pipe and four I/O threads write request lines and error lines at once:
// every line arrives whole, since both kinds go through one writer of that output.
TEST(ConsoleLog, RequestLinesAndLogLinesNeverInterleaveOnAPipe) {
    Tree tree;
    const int port = kz4::e2e::FreePort();
    tree.WriteConfig(kz4::e2e::ConfigYaml(port, "info", 4));
    tree.WriteReels();
    {
        Process server(tree, {}, true);
        ASSERT_TRUE(server.WaitListening(port)) << tree.ReadFile("stderr.log");
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        std::vector<std::thread> clients;
        for (int t = 0; t < 6; ++t) {
            clients.emplace_back([&, t] {
                Client c(port);
                // Requests that each log an error line of their own call site, and many that
                // log nothing but their request line.
                const char* routes[] = {"/kz4/slot/spin", "/kz4/slot/getInfo", "/kz4/slot/buyFree",
                                        "/kz4/slot/heart"};
                for (int i = 0; i < 200000 && std::chrono::steady_clock::now() < until; ++i) {
                    c.Post(routes[(i + t) % 4], i % 3 == 0 ? "\xff\xff" : "",
                           kz4::e2e::PlayerHeaders("", "t"));
                }
            });
        }
        for (auto& c : clients) {
            c.join();
        }
    }
    const std::string out = tree.ReadFile("stdout.log");
    const auto torn = tornLines(out);
    EXPECT_TRUE(torn.empty()) << torn.size() << " torn lines, the first: " << torn.front();
    EXPECT_GT(out.size(), 100000u) << "too little output to tell";
}

// With Logger.Stdout naming a file, request lines go there with the log lines, and standard output
// stays empty.
TEST(ConsoleLog, RequestLinesFollowAConsoleFile) {
    Tree tree;
    const int port = kz4::e2e::FreePort();
    tree.WriteConfig(
        "Logger:\n  Stdout: console.log\n  Level: info\nKZ4:\n  Server:\n"
        "    Listen: 127.0.0.1:" +
        std::to_string(port) + "\n");
    tree.WriteReels();
    {
        Process server(tree, {});
        ASSERT_TRUE(server.WaitListening(port)) << tree.ReadFile("stderr.log");
        Client c(port);
        EXPECT_EQ(c.Post("/kz4/slot/heart", "").Status, 200);
    }
    const std::string file = tree.ReadFile("src/KZ4/console.log");
    EXPECT_NE(file.find("启动"), std::string::npos) << file;
    EXPECT_NE(file.find(" | POST \"/kz4/slot/heart\""), std::string::npos) << file;
    EXPECT_EQ(tree.ReadFile("stdout.log"), "");
}
