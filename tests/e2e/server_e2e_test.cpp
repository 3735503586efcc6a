/*
 * Runs the server as a separate process and checks what it shows from outside: replies over real
 * sockets, log files and exit status. The ServerE2E tests share one process, port and tree,
 * started before the first of them, so state and log text left by one test are still there for the
 * next. The ServerStartup tests each write their own tree, start a process on it and judge how the
 * start goes.
 */
#include <chrono>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "pb/auth2/auth2.pb.h"
#include "pb/slot/slot.pb.h"

#include "tests/e2e/harness.h"

namespace {

using kz4::e2e::Client;
using kz4::e2e::Process;
using kz4::e2e::Tree;

// One server for the whole suite; each test opens its own connections.
class ServerE2E : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // The port comes first because the configuration names it, and both files must exist
        // before the process starts and reads them. Waiting for the listener keeps the first test
        // from connecting too early.
        tree = new Tree();
        port = kz4::e2e::FreePort();
        tree->WriteConfig(kz4::e2e::ConfigYaml(port));
        tree->WriteReels();
        server = new Process(*tree, {});
        ASSERT_TRUE(server->WaitListening(port)) << tree->ReadFile("stderr.log");
    }

    static void TearDownTestSuite() {
        // The process goes before the tree it was started on, since its log files lie there.
        delete server;
        delete tree;
    }

    // Static because gtest builds a new fixture object for each test, while the suite's set-up
    // runs once without one.
    static Tree* tree;
    static Process* server;
    static int port;
};

Tree* ServerE2E::tree = nullptr;
Process* ServerE2E::server = nullptr;
int ServerE2E::port = 0;

TEST_F(ServerE2E, UnknownPathsAndMethodsGet404) {
    Client c(port);
    // A known path under the wrong method gets 404 rather than 405, and getinfo differs from the
    // real getInfo only in case, so matching is case-sensitive.
    for (auto [method, path] : {std::pair{"GET", "/kz4/slot/spin"},
                                {"POST", "/kz4/slot/getinfo"},
                                {"POST", "/missing"}}) {
        auto r = c.Send(method, path, "");
        EXPECT_EQ(r.Status, 404) << method << " " << path;
        EXPECT_EQ(r.Body, "404 page not found");
        EXPECT_EQ(r.Headers["content-type"], "text/plain");
    }
}

TEST_F(ServerE2E, TrailingSlashRedirect) {
    Client c(port);
    // The 307 for a POST obliges the client to repeat the method and body at the new location; a
    // 301 would let it switch to GET. The GET below has no body to lose and gets 301.
    auto r = c.Post("/kz4/slot/spin/", "");
    EXPECT_EQ(r.Status, 307);
    EXPECT_EQ(r.Headers["location"], "/kz4/slot/spin");
    r = c.Send("GET", "/kz4/slot/heart/", "");
    EXPECT_EQ(r.Status, 301);
}

TEST_F(ServerE2E, UndecodableBodies) {
    Client c(port);
    // Each 0xff byte has the varint continuation bit set, so the first field tag never ends and
    // parsing must fail.
    auto r = c.Post("/kz4/slot/spin", "\xff\xff\xff");
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Headers["content-type"], "application/x-protobuf");
    slot::SpinRet ret;
    ASSERT_TRUE(ret.ParseFromString(r.Body));
    EXPECT_EQ(ret.err(), "unmarshal body error");
    EXPECT_EQ(ret.balance(), 0);

    r = c.Post("/kz4/slot/getInfo", "\xff\xff\xff");
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Headers["content-type"], "application/x-protobuf");
    // Unlike spin, getInfo gives no reason in its reply, so the reason is looked for in the
    // server's log.
    EXPECT_EQ(r.Body, "");
    EXPECT_NE(tree->ReadFile("stdout.log").find("unmarshal body error"), std::string::npos);
}

TEST_F(ServerE2E, ReplyThatIsNotValidTextHasNoBody) {
    // A login under the game type "KZ4\xc3\xa9" and a spin whose gt and uid headers split those
    // bytes differently name the same record; the spin's order id then starts with "\xa9".
    Client c(port);
    auth2::AuthReq login;
    login.set_gametype("KZ4\xc3\xa9");
    auth2::AuthRet auth;
    ASSERT_TRUE(auth.ParseFromString(c.Post("/auth/auth", login.SerializeAsString()).Body));
    slot::SpinReq spin;
    spin.set_bet(1);
    auto r = c.Post("/kz4/slot/spin", spin.SerializeAsString(),
                    kz4::e2e::PlayerHeaders("\xa9" + auth.user().uid(), auth.token(), "KZ4\xc3"));
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Headers["content-type"], "application/x-protobuf");
    // 0xa9 alone is a UTF-8 continuation byte without its lead byte, which a protobuf string field
    // may not hold. Status and content type still arrive as usual.
    EXPECT_EQ(r.Body, "");
}

TEST_F(ServerE2E, ExpectContinueIsAnsweredBeforeTheBody) {
    namespace asio = boost::asio;
    asio::io_context io;
    // A bare socket, because the test itself must decide when the body is sent.
    asio::ip::tcp::socket sock(io);
    sock.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    // The header alone; the body follows only after the interim reply.
    asio::write(sock,
                asio::buffer(std::string("POST /kz4/slot/heart HTTP/1.1\r\nHost: x\r\n"
                                         "Expect: 100-continue\r\nContent-Length: 2\r\n\r\n")));
    std::string in;
    asio::read_until(sock, asio::dynamic_buffer(in), "\r\n\r\n");
    // Searching backwards from position 0 can match only at position 0, so this means "starts
    // with".
    EXPECT_EQ(in.rfind("HTTP/1.1 100 Continue\r\n", 0), 0u) << in;
    // read_until may take in bytes past the blank line; only the interim reply is cut off, and the
    // start of the real one stays.
    in.erase(0, in.find("\r\n\r\n") + 4);
    // The length is given because the body contains a NUL, at which a plain literal would end.
    asio::write(sock, asio::buffer(std::string("\x12\x00", 2)));
    asio::read_until(sock, asio::dynamic_buffer(in), "\x12\x00");
    EXPECT_EQ(in.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << in;
}

TEST_F(ServerE2E, OversizedBodyIsUnreadableAndClosesTheConnection) {
    // The limit is 1 << 20 = 1048576 bytes, so this body is one byte over. Each oversized post
    // needs its own client, as the server closes the connection after replying.
    const std::string big((1 << 20) + 1, 'x');
    {
        Client c(port);
        auto r = c.Post("/kz4/slot/spin", big);
        EXPECT_EQ(r.Status, 200);
        slot::SpinRet ret;
        ASSERT_TRUE(ret.ParseFromString(r.Body));
        EXPECT_EQ(ret.err(), "read body error");
        EXPECT_TRUE(r.Closed);
    }
    {
        Client c(port);
        auto r = c.Post("/kz4/slot/buyFree", big);
        EXPECT_EQ(r.Status, 200);
        EXPECT_EQ(r.Body, "");
        EXPECT_TRUE(r.Closed);
    }
    // A body of exactly the limit is still read.
    Client c(port);
    auto r = c.Post("/kz4/slot/heart", std::string(1 << 20, '\0'));
    EXPECT_EQ(r.Status, 200);
    EXPECT_FALSE(r.Closed);
}

TEST_F(ServerE2E, KeepAliveServesManyRequestsOnOneConnection) {
    Client c(port);
    for (int i = 0; i < 50; ++i) {
        auto r = c.Post("/kz4/slot/heart", "");
        // ASSERT rather than EXPECT: once the connection is lost, the remaining rounds would say
        // nothing about keep-alive.
        ASSERT_EQ(r.Status, 200);
        ASSERT_FALSE(r.Closed);
    }
}

TEST_F(ServerE2E, StartBannerAndAccessLines) {
    Client c(port);
    // The test makes its own request, so it finds an access line even when run alone.
    c.Post("/kz4/slot/heart", "");
    // Access lines are written in batches once the I/O loop has run its ready work, which may be
    // just after the reply went out: wait for the line, bounded.
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    do {
        out = tree->ReadFile("stdout.log");
        if (out.find("POST \"/kz4/slot/heart\"") != std::string::npos) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    EXPECT_NE(
        out.find("服务器(kz4-e2e)启动: 127.0.0.1:" + std::to_string(port) + "------------------"),
        std::string::npos)
        << out;
    EXPECT_NE(out.find("POST \"/kz4/slot/heart\""), std::string::npos);
}

TEST(ServerStartup, MissingConfigExitsWithOne) {
    Tree tree;
    tree.WriteReels();
    Process p(tree, {});
    int status = p.WaitExit();
    // WaitExit returns a raw wait status; the exit code means something only if the process exited
    // by itself and was not ended by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::string err = tree.ReadFile("stderr.log");
    EXPECT_NE(err.find("read config error"), std::string::npos);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(tree.ReadFile("stdout.log"), "");
}

TEST(ServerStartup, BadCommandLineAndHelpExitWithTwo) {
    // A long option with a single dash is refused just like an unknown one. The configuration and
    // reels below are valid, so only the arguments can cause the exit.
    const std::vector<std::vector<std::string>> cases = {{"-x"}, {"--help"}, {"-config", "a.yml"}};
    for (const auto& args : cases) {
        Tree tree;
        tree.WriteConfig(kz4::e2e::ConfigYaml(kz4::e2e::FreePort()));
        tree.WriteReels();
        Process p(tree, args);
        int status = p.WaitExit();
        ASSERT_TRUE(WIFEXITED(status)) << args[0];
        EXPECT_EQ(WEXITSTATUS(status), 2) << args[0];
    }
}

TEST(ServerStartup, ConfigOptionPicksAnotherFile) {
    Tree tree;
    const int port = kz4::e2e::FreePort();
    // Only other.yml is written, so a listener on this port proves that the option was followed.
    tree.WriteConfig(kz4::e2e::ConfigYaml(port), "other.yml");
    tree.WriteReels();
    Process p(tree, {"--config", "other.yml"});
    EXPECT_TRUE(p.WaitListening(port)) << tree.ReadFile("stderr.log");
}

TEST(ServerStartup, ListenerFailureEndsWithOne) {
    Tree tree;
    // The address has the right shape but its port is not a number, so the fault shows up when the
    // listener opens.
    tree.WriteConfig("KZ4:\n  Server:\n    Listen: 127.0.0.1:notaport\n");
    tree.WriteReels();
    Process p(tree, {});
    int status = p.WaitExit();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(tree.ReadFile("stderr.log").find("listen tcp"), std::string::npos);
}

TEST(ServerStartup, ConversionFaultEndsAbnormally) {
    Tree tree;
    tree.WriteConfig("Logger:\n  LogFileConfig:\n    MaxSize: lots\n");
    tree.WriteReels();
    Process p(tree, {});
    int status = p.WaitExit();
    // Death by a signal and a nonzero exit both pass; only a clean exit with 0 fails.
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(tree.ReadFile("stderr.log").find("服务异常 restart"), std::string::npos);
}

}  // namespace
