/*
 * Runs the Kafka output against librdkafka's in-process mock broker, both through the writer alone
 * and through a logger configured with it. Lines go to partition 1 and are read back by a separate
 * consumer, while console.log and captured standard error show what happens around a send. The
 * logger is process-wide, so the fixture's tear-down replaces it first, then destroys the mock
 * cluster, then the client that hosts the cluster. The last test does without a broker: it checks
 * that a failed start gives a reason and leaves the earlier logger in place.
 */
#include "lib/qel-server-core/core/flog/kafka_sink.h"

#include <atomic>
#include <chrono>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "lib/qel-server-core/core/flog/flog.h"
#include "lib/qel-server-core/core/flog/flog_testing.h"
#include "lib/qel-server-core/core/flog/internal.h"

namespace {

using core::flog::Log;
using core::flog::testing::FdCapture;
using core::flog::testing::ReadFile;
using core::flog::testing::SplitLines;
using core::flog::testing::TempDir;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* topic = "game-log";

// librdkafka itself crashes under ThreadSanitizer (a bare mock cluster does), so these tests
// only run in the other builds.
#if defined(__SANITIZE_THREAD__)
constexpr bool kafkaUnusable = true;
#else
// A constant instead of an #if around the tests keeps them compiled in every build; they are
// skipped at run time.
constexpr bool kafkaUnusable = false;
#endif

// Without this callback librdkafka prints its log to standard error, where one test below expects
// exactly one line.
void quietLog(const rd_kafka_t* /*rk*/, int /*level*/, const char* /*fac*/, const char* /*buf*/) {}

// rd_kafka_new takes the configuration over when it succeeds, so it must not be destroyed or used
// again after that.
rd_kafka_conf_t* quietConf() {
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set_log_cb(conf, quietLog);
    return conf;
}

// One mock broker on loopback with a two-partition topic.
class MockKafka : public ::testing::Test {
protected:
    void SetUp() override {
        if (kafkaUnusable) {
            GTEST_SKIP() << "librdkafka does not run under ThreadSanitizer";
        }
        char err[256];
        // A mock cluster has to live inside a client instance. This one only hosts it; no test
        // sends through it.
        owner = rd_kafka_new(RD_KAFKA_PRODUCER, quietConf(), err, sizeof(err));
        ASSERT_NE(owner, nullptr) << err;
        cluster = rd_kafka_mock_cluster_new(owner, 1);
        ASSERT_NE(cluster, nullptr);
        // The mock cluster picks its port at run time, so clients must take the address from here.
        bootstraps = rd_kafka_mock_cluster_bootstraps(cluster);
        // Two partitions with one replica each, as there is one broker. The second partition lets
        // the tests tell the configured partition 1 from the default 0.
        ASSERT_EQ(rd_kafka_mock_topic_create(cluster, topic, 2, 1), RD_KAFKA_RESP_ERR_NO_ERROR);
    }

    void TearDown() override {
        // Release the logger's producer while its broker still exists.
        core::core_conf::LogConfig plain;
        plain.Stdout = dir / "after.log";
        core::flog::initLogger(plain, "/w", {});
        // gtest calls TearDown after a skipped or failed SetUp too, so either pointer may still be
        // null. The cluster goes first because it lives inside owner.
        if (cluster != nullptr) {
            rd_kafka_mock_cluster_destroy(cluster);
        }
        if (owner != nullptr) {
            rd_kafka_destroy(owner);
        }
    }

    // Console to console.log at debug level, Kafka at kafkaLevel to partition 1.
    core::core_conf::LogConfig config(const std::string& kafkaLevel) {
        core::core_conf::LogConfig cfg;
        cfg.Stdout = dir / "console.log";
        // The console takes every level, so a line that shows there but not in Kafka was held back
        // by kafkaLevel.
        cfg.Level = "debug";
        cfg.LogKafkaConfig.Enable = true;
        cfg.LogKafkaConfig.Topic = topic;
        cfg.LogKafkaConfig.Partition = 1;
        cfg.LogKafkaConfig.Addrs = {bootstraps};
        cfg.LogKafkaConfig.Level = kafkaLevel;
        return cfg;
    }

    struct Message {
        std::string Value;
        bool HasKey = false;
    };

    // Reads want messages of one partition from the start; gives up after ten seconds.
    std::vector<Message> consume(int32_t partition, size_t want) {
        std::vector<Message> out;
        char err[256];
        rd_kafka_conf_t* conf = quietConf();
        rd_kafka_conf_set(conf, "bootstrap.servers", bootstraps.c_str(), err, sizeof(err));
        // Limits how long the broker holds back a fetch that finds no data, so polling stays
        // quick.
        rd_kafka_conf_set(conf, "fetch.wait.max.ms", "50", err, sizeof(err));
        rd_kafka_t* consumer = rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof(err));
        if (consumer == nullptr) {
            ADD_FAILURE() << err;
            return out;
        }
        rd_kafka_topic_t* rkt = rd_kafka_topic_new(consumer, topic, nullptr);
        // Reads by partition and offset without a consumer group, so it also sees messages sent
        // before this consumer existed.
        rd_kafka_consume_start(rkt, partition, RD_KAFKA_OFFSET_BEGINNING);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // A shortfall comes back as a shorter vector once the deadline has passed, so callers
        // check the size before they index.
        while (out.size() < want && std::chrono::steady_clock::now() < deadline) {
            rd_kafka_message_t* msg = rd_kafka_consume(rkt, partition, 200);
            if (msg == nullptr) {
                continue;
            }
            // A message with an error set is an event rather than data. It is skipped, but has to
            // be destroyed like the others.
            if (msg->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
                // The payload has no terminating null, so its length is needed. The copy outlives
                // the message.
                out.push_back(Message{std::string(static_cast<const char*>(msg->payload), msg->len),
                                      msg->key != nullptr});
            }
            rd_kafka_message_destroy(msg);
        }
        // The order is fixed: stop the partition, release the topic handle, then destroy the
        // client it belongs to.
        rd_kafka_consume_stop(rkt, partition);
        rd_kafka_topic_destroy(rkt);
        rd_kafka_destroy(consumer);
        return out;
    }

    // Waits up to five seconds for text to show in the console output.
    bool consoleShows(const std::string& text) {
        for (int i = 0; i < 500; ++i) {
            if (ReadFile(dir / "console.log").find(text) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    TempDir dir;
    rd_kafka_t* owner = nullptr;
    rd_kafka_mock_cluster_t* cluster = nullptr;
    std::string bootstraps;
};

TEST_F(MockKafka, WriterSendsEachLineAsOneMessageWithoutKey) {
    core::flog::KafkaOptions opts;
    opts.Addrs = {bootstraps};
    opts.Topic = topic;
    opts.Partition = 1;
    auto res = core::flog::LogKafka::Connect(opts);
    ASSERT_NE(res.Kafka, nullptr) << res.Err;
    EXPECT_EQ(res.Kafka->Write("first line\n"), "");
    // Line feeds and tabs inside an entry must not split it: one Write is one message.
    EXPECT_EQ(res.Kafka->Write("second line\n\tframe:1\n"), "");
    // Closing the producer loses nothing here, because each Write has already waited for its
    // delivery report. That wait also fixes the order of the two messages.
    res.Kafka.reset();
    const auto got = consume(1, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].Value, "first line\n");
    EXPECT_EQ(got[1].Value, "second line\n\tframe:1\n");
    EXPECT_FALSE(got[0].HasKey);
    EXPECT_FALSE(got[1].HasKey);
}

TEST_F(MockKafka, LoggerSendsWholeProductionLinesAtItsLevel) {
    core::flog::initLogger(config("warn"), "/srv/game/src/kz4", {});
    // Info is below the configured "warn", so the first message read back must already be the
    // warning.
    Log.Infof("not for kafka");
    Log.Warn("token error", "1001", "KZ4");
    Log.Errorf("spin failed %d", 7);
    const auto got = consume(1, 2);
    ASSERT_EQ(got.size(), 2u);
    // The date takes 10 characters and the time with milliseconds 12. The gid is 0 because this
    // thread never calls SetGoId. The three texts run together since neighbouring texts get no
    // space between them.
    EXPECT_TRUE(std::regex_match(
        got[0].Value,
        std::regex(
            R"(^[-0-9]{10} [:.0-9]{12}\tWARN\tgid: 0 \S+kafka_sink_test.cpp:\d+\ttoken error1001KZ4\n$)")))
        << got[0].Value;
    // An error entry carries its stack, so this single message splits into the text, a function
    // name and an indented line, with more frames allowed after them.
    const auto errorLines = SplitLines(got[1].Value);
    ASSERT_GE(errorLines.size(), 3u) << got[1].Value;
    EXPECT_THAT(errorLines[0], EndsWith("\tspin failed 7"));
    EXPECT_THAT(errorLines[1], HasSubstr("MockKafka_LoggerSendsWholeProductionLinesAtItsLevel"));
    EXPECT_THAT(errorLines[2], StartsWith("\t"));
    EXPECT_THAT(got[1].Value, EndsWith("\n"));
    // Both went to the console as well, after the working directory and the info line.
    EXPECT_EQ(SplitLines(ReadFile(dir / "console.log")).size(), 3u + errorLines.size());
}

TEST_F(MockKafka, SlowBrokerHoldsUpOnlyTheTaskThatLogs) {
    core::flog::initLogger(config("info"), "/w", {});
    // Delays the broker's answers by 2.5 seconds, which leaves time for the other task to log and
    // finish while the first send is pending.
    ASSERT_EQ(rd_kafka_mock_broker_set_rtt(cluster, 1, 2500), RD_KAFKA_RESP_ERR_NO_ERROR);
    std::atomic<bool> slowDone{false};
    std::thread slow([&] {
        core::flog::SetGoId(1);
        Log.Infof("waits for the broker");
        slowDone = true;
    });
    // The console comes before Kafka, so once the line shows there the task is in the send.
    ASSERT_TRUE(consoleShows("\twaits for the broker\n"));
    // Debug is below the Kafka level, so this line needs the console only and must not wait for
    // the broker.
    std::thread other([] {
        core::flog::SetGoId(2);
        Log.Debugf("console only, while the broker is slow");
    });
    other.join();
    EXPECT_FALSE(slowDone.load()) << "the slow send finished before the other task logged";
    // Another task's Kafka send goes out while the first one still waits.
    Log.Warn("another task's line");
    slow.join();
    EXPECT_TRUE(consoleShows("\tconsole only, while the broker is slow\n"));
    // Without this the consumer's own requests would be delayed by 2.5 seconds each.
    ASSERT_EQ(rd_kafka_mock_broker_set_rtt(cluster, 1, 0), RD_KAFKA_RESP_ERR_NO_ERROR);
    // At info level the logger's own start-up line with the working directory reaches Kafka too,
    // which makes three messages.
    const auto got = consume(1, 3);
    ASSERT_EQ(got.size(), 3u);
    // The two sends overlap, so their order is open; searching the joined text accepts both.
    EXPECT_THAT(got[1].Value + got[2].Value, HasSubstr("\twaits for the broker\n"));
    EXPECT_THAT(got[1].Value + got[2].Value, HasSubstr("\tanother task's line\n"));
}

TEST_F(MockKafka, LinesLostWhileTheBrokerIsDownAreReportedOnStderr) {
    core::flog::Tuning tuning;
    // Bounds how long the lost line below blocks the test.
    tuning.KafkaDeliveryTimeout = std::chrono::milliseconds(1500);
    core::flog::initLogger(config("info"), "/w", tuning);
    Log.Infof("delivered");
    ASSERT_EQ(rd_kafka_mock_broker_set_down(cluster, 1), RD_KAFKA_RESP_ERR_NO_ERROR);
    std::string err;
    {
        FdCapture capErr(2);
        Log.Infof("lost");
        // The log call returns only after its delivery has failed, so the report is already
        // written when the capture ends.
        err = capErr.Take();
    }
    const auto console = SplitLines(ReadFile(dir / "console.log"));
    // The working directory, "delivered" and "lost": the console gets the line although Kafka does
    // not.
    ASSERT_EQ(console.size(), 3u);
    EXPECT_THAT(console[2], EndsWith("\tlost"));
    // The report carries the entry's own time, not that of the failure some 1.5 seconds later, so
    // both texts agree to the millisecond.
    const std::string entryTime = console[2].substr(0, console[2].find('\t'));
    const auto reports = SplitLines(err);
    ASSERT_EQ(reports.size(), 1u) << err;
    EXPECT_THAT(reports[0], StartsWith(entryTime + " write error: "));
    EXPECT_THAT(reports[0], HasSubstr("timed out"));
}

// A loopback port that nothing listens on: bound, never listened on, then closed.
int closedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and bind lets the kernel choose a free one; getsockname then reads
    // it back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    ::close(fd);
    EXPECT_TRUE(bound);
    return ntohs(addr.sin_port);
}

TEST(KafkaStartUp, UnreachableBrokersFailWithTheConnectFault) {
    if (kafkaUnusable) {
        GTEST_SKIP() << "librdkafka does not run under ThreadSanitizer";
    }
    TempDir dir;
    core::core_conf::LogConfig before;
    before.Stdout = dir / "console.log";
    core::flog::InitLoggerWithConfig(before);
    // One broker that refuses the connection, and no broker at all.
    const std::vector<std::vector<std::string>> addrLists = {
        {"127.0.0.1:" + std::to_string(closedPort())},
        {},
    };
    for (const auto& addrs : addrLists) {
        core::core_conf::LogConfig cfg;
        cfg.LogKafkaConfig.Enable = true;
        cfg.LogKafkaConfig.Topic = topic;
        cfg.LogKafkaConfig.Addrs = addrs;
        try {
            core::flog::InitLoggerWithConfig(cfg);
            ADD_FAILURE() << "started without a broker";
        } catch (const std::runtime_error& e) {
            const std::string text = e.what();
            EXPECT_THAT(text, StartsWith("connect kafka failed: "));
            EXPECT_THAT(text, EndsWith("\n"));
            // Longer than the prefix and the line feed together, so some reason must stand between
            // them.
            EXPECT_GT(text.size(), std::string("connect kafka failed: \n").size());
        }
    }
    // The logger in place before keeps working.
    Log.Infof("still here");
    EXPECT_THAT(ReadFile(dir / "console.log"), HasSubstr("\tstill here\n"));
}

}  // namespace
