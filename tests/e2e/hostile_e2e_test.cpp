// The server against hostile clients and unlucky operators: log floods, idle and slow sockets,
// too many connections, malformed requests, a stop in the middle of a request, a full registry.

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include "pb/auth2/auth2.pb.h"
#include "pb/slot/slot.pb.h"

#include "tests/e2e/harness.h"

namespace {

namespace asio = boost::asio;
using kz4::e2e::Client;
using kz4::e2e::Process;
using kz4::e2e::Tree;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A raw loopback connection for bytes no well-behaved client sends.
struct Raw {
    explicit Raw(int port) : sock(io) {
        sock.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    }

    void Send(const std::string& bytes) {
        asio::write(sock, asio::buffer(bytes));
    }

    // Whether the server sends something (or closes) within `limit`.
    bool Readable(milliseconds limit) {
        pollfd p{sock.native_handle(), POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
    }

    // Everything the server sends until it closes the connection; Closed stays false when it did
    // not close within `limit`.
    std::string ReadToClose(milliseconds limit) {
        std::string in;
        const auto deadline = Clock::now() + limit;
        char buf[4096];
        while (Clock::now() < deadline) {
            const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
            if (!Readable(std::max(left, milliseconds(1)))) {
                continue;
            }
            boost::system::error_code ec;
            const size_t n = sock.read_some(asio::buffer(buf), ec);
            if (ec) {
                Closed = true;
                break;
            }
            in.append(buf, n);
        }
        return in;
    }

    asio::io_context io;
    asio::ip::tcp::socket sock;
    bool Closed = false;
};

std::string serverYaml(int port,
                       const std::string& serverKeys,
                       const std::string& loggerKeys = "") {
    return "Logger:\n  Stdout: stdout\n  Level: debug\n" + loggerKeys +
           "KZ4:\n  Server:\n    Listen: 127.0.0.1:" + std::to_string(port) +
           "\n    Name: kz4-e2e\n" + serverKeys;
}

// A server in its own tree with the given settings.
struct Running {
    explicit Running(const std::string& serverKeys, const std::string& loggerKeys = "")
        : port(kz4::e2e::FreePort()) {
        tree.WriteConfig(serverYaml(port, serverKeys, loggerKeys));
        tree.WriteReels();
        proc = std::make_unique<Process>(tree, std::vector<std::string>{});
    }

    bool Up() {
        return proc->WaitListening(port);
    }

    // Waits (bounded) until pred(stdout) holds; returns the last stdout read.
    template <class Pred>
    std::string WaitOut(Pred pred, milliseconds limit = milliseconds(5000)) {
        const auto deadline = Clock::now() + limit;
        std::string out = tree.ReadFile("stdout.log");
        while (!pred(out) && Clock::now() < deadline) {
            std::this_thread::sleep_for(milliseconds(20));
            out = tree.ReadFile("stdout.log");
        }
        return out;
    }

    Tree tree;
    int port;
    std::unique_ptr<Process> proc;
};

std::string repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

// The admin listener's setting on a free port, for a test that reads the metrics.
struct Admin {
    int Port = kz4::e2e::FreePort();

    std::string Yaml() const {
        return "  Admin:\n    Listen: 127.0.0.1:" + std::to_string(Port) + "\n";
    }

    // Waits (bounded) until the open-connections gauge reads `want`; returns the last reading.
    int64_t WaitOpenConnections(int64_t want) const {
        static const std::regex gauge(R"(\nkz4_open_connections (\d+))");
        const auto deadline = Clock::now() + milliseconds(5000);
        int64_t got = -1;
        do {
            Client c(Port);
            const std::string text = c.Send("GET", "/metrics", "").Body;
            std::smatch m;
            got = std::regex_search(text, m, gauge) ? std::stoll(m[1]) : -1;
            if (got == want) {
                break;
            }
            std::this_thread::sleep_for(milliseconds(20));
        } while (Clock::now() < deadline);
        return got;
    }
};

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// One connection floods the error log: per message and second the first 5 are written, the rest
// are counted, and together they account for every request.
TEST(HostileE2E, RepeatedErrorsAreSampledAndTheRestReported) {
    Running s("", "  BurstPerSecond: 5\n");
    ASSERT_TRUE(s.Up()) << s.tree.ReadFile("stderr.log");
    constexpr int requests = 60;
    Client c(s.port);
    slot::SpinReq spin;
    spin.set_bet(1);
    for (int i = 0; i < requests; ++i) {
        auto r = c.Post("/kz4/slot/spin", spin.SerializeAsString(), {{"gt", "KZ4"}});
        ASSERT_EQ(r.Status, 200);
    }
    const std::regex report(R"(\tSpin uid error … (\d+) similar entries dropped\n)");
    auto accounted = [&](const std::string& out) {
        int64_t n = count(out, "\tSpin uid error \n");
        for (std::sregex_iterator it(out.begin(), out.end(), report), end; it != end; ++it) {
            n += std::stoll((*it)[1].str());
        }
        return n;
    };
    const std::string out = s.WaitOut([&](const std::string& o) {
        return accounted(o) >= requests &&
               count(o, "POST \"/kz4/slot/spin\"") >= static_cast<size_t>(requests);
    });
    EXPECT_EQ(accounted(out), requests) << out.substr(0, 2000);
    const size_t written = count(out, "\tSpin uid error \n");
    EXPECT_GE(written, 5u);
    EXPECT_LT(written, static_cast<size_t>(requests)) << "nothing was sampled";
    // Every request still gets its access line.
    EXPECT_EQ(count(out, "POST \"/kz4/slot/spin\""), static_cast<size_t>(requests));
}

// Short limits: an idle socket, a header sent a byte at a time, a body cut short and a keep-alive
// connection left waiting are all closed; a connection that keeps working is not.
TEST(HostileE2E, SlowAndIdleConnectionsAreClosedByTheirTimeouts) {
    const Admin admin;
    Running s("    HeaderTimeoutMs: 300\n    BodyTimeoutMs: 300\n    IdleTimeoutMs: 800\n" +
              admin.Yaml());
    ASSERT_TRUE(s.Up()) << s.tree.ReadFile("stderr.log");

    Raw idle(s.port);
    Raw slowHeader(s.port);
    Raw cutBody(s.port);
    cutBody.Send("POST /kz4/slot/heart HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab");
    // A header that keeps trickling in is still bound by the header limit.
    const auto start = Clock::now();
    slowHeader.Send("POST /kz4/slot/heart HTTP/1.1\r\n");
    for (int i = 0; i < 40 && !slowHeader.Readable(milliseconds(50)); ++i) {
        boost::system::error_code ec;
        asio::write(slowHeader.sock, asio::buffer(std::string("X")), ec);
    }
    EXPECT_EQ(slowHeader.ReadToClose(milliseconds(3000)), "");
    EXPECT_TRUE(slowHeader.Closed);
    EXPECT_LT(Clock::now() - start, milliseconds(2000)) << "closed by the header limit";

    for (Raw* r : {&idle, &cutBody}) {
        EXPECT_EQ(r->ReadToClose(milliseconds(3000)), "");
        EXPECT_TRUE(r->Closed);
    }

    // Requests every 100 ms (an eighth of the idle limit, room for a slow machine) keep a
    // connection open well past every limit; then it is closed.
    Client busy(s.port);
    for (int i = 0; i < 20; ++i) {
        auto r = busy.Post("/kz4/slot/heart", "");
        ASSERT_EQ(r.Status, 200) << i;
        ASSERT_FALSE(r.Closed);
        std::this_thread::sleep_for(milliseconds(100));
    }
    Raw kept(s.port);
    kept.Send("POST /kz4/slot/heart HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    const std::string reply = kept.ReadToClose(milliseconds(3000));
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
    EXPECT_TRUE(kept.Closed) << "the keep-alive connection outlived its idle limit";
    // Every connection a limit closed has left the gauge.
    EXPECT_EQ(admin.WaitOpenConnections(0), 0);
}

// At the cap the listener pauses and says so once; a closed connection lets the next one in.
TEST(HostileE2E, ConnectionCapPausesAcceptingUntilOneCloses) {
    const Admin admin;
    Running s("    MaxConnections: 3\n" + admin.Yaml());
    ASSERT_TRUE(s.Up()) << s.tree.ReadFile("stderr.log");
    // WaitListening's probe connection may still count for a moment: wait until it is gone.
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<Client>(s.port));
        ASSERT_EQ(held.back()->Post("/kz4/slot/heart", "").Status, 200);
    }
    Raw waiting(s.port);  // sits in the listen queue
    waiting.Send("POST /kz4/slot/heart HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    EXPECT_FALSE(waiting.Readable(milliseconds(300))) << "served above the cap";
    const std::string out = s.WaitOut(
        [](const std::string& o) { return o.find("accepting paused") != std::string::npos; });
    EXPECT_EQ(count(out, "open connections at the limit of 3: accepting paused"), 1u) << out;

    held.pop_back();
    ASSERT_TRUE(waiting.Readable(milliseconds(3000)));
    const std::string reply = waiting.ReadToClose(milliseconds(500));
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
    EXPECT_EQ(admin.WaitOpenConnections(3), 3) << "the two held and the one let in";
    held.clear();
    waiting.sock.close();
    EXPECT_EQ(admin.WaitOpenConnections(0), 0);
}

TEST(HostileE2E, MalformedRequestsGetAStatusAndAClose) {
    const Admin admin;
    Running s(admin.Yaml());
    ASSERT_TRUE(s.Up()) << s.tree.ReadFile("stderr.log");
    std::string manyFields = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < 150; ++i) {
        manyFields += "X-F" + std::to_string(i) + ": v\r\n";
    }
    manyFields += "\r\n";

    const struct {
        const char* Name;
        std::string Bytes;
        const char* Status;
    } cases[] = {
        {"field too large", "GET / HTTP/1.1\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n",
         "431"},
        {"too many fields", manyFields, "431"},
        {"long target", "GET /" + std::string(10000, 'a') + " HTTP/1.1\r\n\r\n", "414"},
        {"target past the header limit", "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n\r\n",
         "414"},
        {"version 2", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", "505"},
        {"version 0.9", "GET / HTTP/0.9\r\n\r\n", "505"},
        {"bad version", "GET / HTTX/1.1\r\n\r\n", "400"},
        {"bad request line", "NOT A REQUEST\r\n\r\n", "400"},
        {"conflicting lengths",
         "POST /kz4/slot/heart HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
         "400"},
        // Past the request line the buffer holds only the field, spaces and all: not a target.
        {"field with spaces past the header limit",
         "POST /kz4/slot/heart HTTP/1.1\r\nHost: x\r\nX-Big: " + repeat("a b ", 8000) + "\r\n\r\n",
         "431"},
        // Trailer fields are header fields: one too large for the field table is refused.
        {"chunked trailer too large",
         "POST /kz4/slot/heart HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
         "0\r\nX-T: " +
             std::string(100000, 'a') + "\r\n\r\n",
         "431"},
        // With chunked not last the body has no end: its bytes must not become the next request.
        {"chunked not last",
         "POST /kz4/slot/spin HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n"
         "5\r\nhello\r\n0\r\n\r\n",
         "400"},
        {"a coding besides chunked",
         "POST /kz4/slot/spin HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
         "0\r\n\r\n",
         "501"},
    };

    for (const auto& c : cases) {
        Raw raw(s.port);
        boost::system::error_code ec;
        asio::write(raw.sock, asio::buffer(c.Bytes), ec);
        const std::string reply = raw.ReadToClose(milliseconds(3000));
        EXPECT_EQ(reply.rfind(std::string("HTTP/1.1 ") + c.Status + " ", 0), 0u)
            << c.Name << ": " << reply.substr(0, 200);
        EXPECT_NE(reply.find("Content-Type: text/plain"), std::string::npos) << c.Name;
        EXPECT_NE(reply.find("\r\n\r\n" + std::string(c.Status) + " "), std::string::npos)
            << c.Name << ": a short text";
        EXPECT_TRUE(raw.Closed) << c.Name;
    }
    EXPECT_EQ(admin.WaitOpenConnections(0), 0);
    // The server goes on serving.
    Client after(s.port);
    EXPECT_EQ(after.Post("/kz4/slot/heart", "").Status, 200);
}

// SIGTERM: idle connections close at once, a request whose body is still coming is answered
// (and its connection closed), the log outputs are closed whole and the process exits with 0.
// SIGINT does the same even when the server was started with SIGINT ignored.
TEST(HostileE2E, SignalStopsGracefullyAfterTheRequestInFlight) {
    for (int sig : {SIGTERM, SIGINT}) {
        // A background job of a shell starts with SIGINT ignored; the server must still stop.
        struct sigaction ignore {};

        struct sigaction saved {};

        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGINT, &ignore, &saved);
        Running s("", "  LogFileConfig:\n    Enable: true\n    Filename: logs/kz4.log\n");
        ::sigaction(SIGINT, &saved, nullptr);
        ASSERT_TRUE(s.Up()) << s.tree.ReadFile("stderr.log");

        Raw idle(s.port);
        Raw inFlight(s.port);
        // The interim reply shows the header was read: the request is in flight, its body due.
        inFlight.Send(
            "POST /kz4/slot/heart HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
            "Content-Length: 2\r\n\r\n");
        ASSERT_TRUE(inFlight.Readable(milliseconds(3000)));
        char interim[64];
        const size_t got = inFlight.sock.read_some(asio::buffer(interim));
        ASSERT_EQ(std::string(interim, got).rfind("HTTP/1.1 100 Continue\r\n", 0), 0u);

        ASSERT_EQ(::kill(s.proc->Pid, sig), 0);
        const std::string stopping = s.WaitOut(
            [](const std::string& o) { return o.find(": stopping,") != std::string::npos; });
        ASSERT_NE(stopping.find(": stopping,"), std::string::npos) << stopping;
        EXPECT_EQ(idle.ReadToClose(milliseconds(3000)), "");
        EXPECT_TRUE(idle.Closed);
        EXPECT_EQ(s.proc->WaitExit(milliseconds(200)), -1) << "ended with a request in flight";

        inFlight.Send(std::string("\x12\x00", 2));
        const std::string reply = inFlight.ReadToClose(milliseconds(3000));
        EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
        EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
        EXPECT_TRUE(inFlight.Closed);

        const int status = s.proc->WaitExit(milliseconds(8000));
        ASSERT_NE(status, -1) << "still running";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        const std::string file = s.tree.ReadFile("src/KZ4/logs/kz4.log");
        ASSERT_FALSE(file.empty());
        EXPECT_EQ(file.back(), '\n');
        EXPECT_NE(file.find(": stopping,"), std::string::npos);
        // The request in flight was answered after the stop began: its access line is the one
        // the last batch flush writes as the I/O thread ends.
        const std::string out = s.tree.ReadFile("stdout.log");
        EXPECT_EQ(count(out, "| 200 | "), 1u) << out;
        EXPECT_EQ(count(out, " | POST \"/kz4/slot/heart\""), 1u) << out;
    }
}

// With MaxPlayers 2, two logins fill the registry: a third login and a spin naming an unknown
// user are refused as their routes refuse, and the two players go on playing.
TEST(HostileE2E, FullRegistryRefusesNewPlayers) {
    Running s("    MaxPlayers: 2\n");
    ASSERT_TRUE(s.Up()) << s.tree.ReadFile("stderr.log");
    Client c(s.port);
    auth2::AuthReq login;
    login.set_gametype("KZ4");
    std::vector<auth2::AuthRet> players(2);
    for (auto& p : players) {
        ASSERT_TRUE(p.ParseFromString(c.Post("/auth/auth", login.SerializeAsString()).Body));
        ASSERT_FALSE(p.token().empty());
    }
    auto third = c.Post("/auth/auth", login.SerializeAsString());
    EXPECT_EQ(third.Status, 200);
    EXPECT_EQ(third.Body, "") << "a login beyond the cap gets the empty reply";

    slot::SpinReq spin;
    spin.set_bet(1);
    slot::SpinRet ret;
    ASSERT_TRUE(ret.ParseFromString(
        c.Post("/kz4/slot/spin", spin.SerializeAsString(), kz4::e2e::PlayerHeaders("999999", "t"))
            .Body));
    EXPECT_EQ(ret.err(), "server.dlgq");
    for (const auto& p : players) {
        ASSERT_TRUE(ret.ParseFromString(c.Post("/kz4/slot/spin", spin.SerializeAsString(),
                                               kz4::e2e::PlayerHeaders(p.user().uid(), p.token()))
                                            .Body));
        EXPECT_EQ(ret.err(), "") << p.user().uid();
    }
}

int threadsOf(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) {
            return std::stoi(line.substr(8));
        }
    }
    return -1;
}

void quietKafkaLog(const rd_kafka_t*, int, const char*, const char*) {}

// With the Kafka output on, connections are still coroutines: forty open connections that have
// each been served cost no thread of their own (handling runs on a pool of LogPool threads).
TEST(HostileE2E, KafkaModeServesConnectionsWithoutAThreadEach) {
    char err[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set_log_cb(conf, quietKafkaLog);
    rd_kafka_t* owner = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof(err));
    ASSERT_NE(owner, nullptr) << err;
    rd_kafka_mock_cluster_t* cluster = rd_kafka_mock_cluster_new(owner, 1);
    ASSERT_NE(cluster, nullptr);
    ASSERT_EQ(rd_kafka_mock_topic_create(cluster, "kz4-log", 1, 1), RD_KAFKA_RESP_ERR_NO_ERROR);
    {
        Running s("    LogPool: 2\n",
                  "  LogKafkaConfig:\n    Enable: true\n    Topic: kz4-log\n    Addrs: " +
                      std::string(rd_kafka_mock_cluster_bootstraps(cluster)) + "\n");
        ASSERT_TRUE(s.Up()) << s.tree.ReadFile("stderr.log");
        std::vector<std::unique_ptr<Client>> open;
        open.push_back(std::make_unique<Client>(s.port));
        ASSERT_EQ(open.back()->Post("/kz4/slot/heart", "").Status, 200);
        const int before = threadsOf(s.proc->Pid);
        ASSERT_GT(before, 0);
        for (int i = 0; i < 40; ++i) {
            open.push_back(std::make_unique<Client>(s.port));
            ASSERT_EQ(open.back()->Post("/kz4/slot/heart", "").Status, 200) << i;
        }
        EXPECT_LE(threadsOf(s.proc->Pid), before + 2) << "threads grew with the connections";
        s.proc.reset();  // the server's producer goes before its broker
    }
    rd_kafka_mock_cluster_destroy(cluster);
    rd_kafka_destroy(owner);
}

}  // namespace

namespace {

// A logged-in player's headers, on a connection of its own.
std::vector<std::pair<std::string, std::string>> loginOn(Client& c) {
    auth2::AuthReq login;
    login.set_gametype("KZ4");
    auth2::AuthRet player;
    EXPECT_TRUE(player.ParseFromString(c.Post("/auth/auth", login.SerializeAsString()).Body));
    return kz4::e2e::PlayerHeaders(player.user().uid(), player.token());
}

}  // namespace

// A scenario search that cannot succeed runs through its whole bound of spins, far longer than
// reading a request takes. Twelve such forces of one player arrive at once: the server reads them
// all on its one I/O thread while the first search runs, admits two (one runs, one waits) and
// refuses the other ten at once. The searches run off the I/O thread: another player's spin, sent
// after them, is answered while neither admitted search has its reply yet.
TEST(HostileE2E, ScenarioSearchesRunOffTheIoThreadWithinBounds) {
    Running s("    IoThreads: 1\n  Dev:\n    Enable: true\n");
    ASSERT_TRUE(s.Up()) << s.tree.ReadFile("stderr.log");
    Client searcherLogin(s.port);
    const auto searcher = loginOn(searcherLogin);
    Client other(s.port);
    const auto player = loginOn(other);

    const std::string impossible = R"({"scenario":"bigwin","minWinBets":1000000000})";
    std::string request =
        "POST /kz4/dev/force HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
        "Content-Type: application/json\r\n";
    for (const auto& [k, v] : searcher) {
        request += k + ": " + v + "\r\n";
    }
    request += "Content-Length: " + std::to_string(impossible.size()) + "\r\n\r\n" + impossible;
    std::vector<std::unique_ptr<Raw>> searches;
    for (int i = 0; i < 12; ++i) {
        searches.push_back(std::make_unique<Raw>(s.port));
    }
    for (auto& r : searches) {
        r->Send(request);
    }

    slot::SpinReq spin;
    spin.set_bet(1);
    slot::SpinRet ret;
    ASSERT_TRUE(
        ret.ParseFromString(other.Post("/kz4/slot/spin", spin.SerializeAsString(), player).Body));
    EXPECT_EQ(ret.err(), "");
    std::vector<bool> answeredBeforeTheSpin;
    for (auto& r : searches) {
        answeredBeforeTheSpin.push_back(r->Readable(milliseconds(0)));
    }

    int admitted = 0;
    int refused = 0;
    bool searchAnsweredFirst = false;
    for (size_t i = 0; i < searches.size(); ++i) {
        const std::string reply = searches[i]->ReadToClose(milliseconds(15000));
        if (reply.find("not found in") != std::string::npos) {
            ++admitted;
            searchAnsweredFirst = searchAnsweredFirst || answeredBeforeTheSpin[i];
        } else {
            EXPECT_NE(reply.find("too many forced outcomes are being worked out"),
                      std::string::npos)
                << reply.substr(0, 300);
            ++refused;
        }
    }
    EXPECT_EQ(admitted, 2);
    EXPECT_EQ(refused, 10);
    EXPECT_FALSE(searchAnsweredFirst) << "the spin waited for a search";
}

// The admin listener keeps a few connections alive and closes the rest after one reply, so a
// flood of it cannot use up the descriptors the game's listener and /healthz need. A request it
// cannot read is answered 400.
TEST(HostileE2E, AdminListenerBoundsItsConnections) {
    const int admin = kz4::e2e::FreePort();
    Running s("  Admin:\n    Listen: 127.0.0.1:" + std::to_string(admin) + "\n");
    ASSERT_TRUE(s.Up()) << s.tree.ReadFile("stderr.log");
    std::vector<std::unique_ptr<Raw>> flood;
    for (int i = 0; i < 40; ++i) {
        flood.push_back(std::make_unique<Raw>(admin));
        flood.back()->Send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    int keptOpen = 0;
    for (auto& r : flood) {
        r->ReadToClose(milliseconds(200));
        keptOpen += r->Closed ? 0 : 1;
    }
    EXPECT_GT(keptOpen, 0);
    EXPECT_LE(keptOpen, 16);

    Raw health(admin);
    health.Send("GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const std::string ok = health.ReadToClose(milliseconds(3000));
    EXPECT_EQ(ok.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << ok;

    for (const std::string bytes : {"NOT A REQUEST\r\n\r\n", "GET /healthz HTTX/1.1\r\n\r\n"}) {
        Raw bad(admin);
        bad.Send(bytes);
        const std::string reply = bad.ReadToClose(milliseconds(3000));
        EXPECT_EQ(reply.rfind("HTTP/1.1 400 ", 0), 0u) << bytes << ": " << reply;
        EXPECT_TRUE(bad.Closed);
    }
    Client game(s.port);
    EXPECT_EQ(game.Post("/kz4/slot/heart", "").Status, 200);
}
