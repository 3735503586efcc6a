#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "lib/buildinfo/buildinfo.h"
#include "tests/e2e/harness.h"

namespace {

using kz4::e2e::Process;
using kz4::e2e::Tree;

int lineCount(const std::string& text) {
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// How a server run ended: its wait status (-1: still running at the limit) and both streams.
struct Ended {
    int Status = -1;
    std::string Out;
    std::string Err;
};

Ended runToEnd(const Tree& tree,
               const std::vector<std::string>& args,
               std::chrono::seconds limit = std::chrono::seconds(15)) {
    Process p(tree, args);
    Ended e;
    e.Status = p.WaitExit(limit);
    e.Out = tree.ReadFile("stdout.log");
    e.Err = tree.ReadFile("stderr.log");
    return e;
}

// A configuration path that resolves to the configuration folder itself is a file that cannot be
// read: one "read config error" line naming it a directory, exit 1, nothing served or logged.
TEST(Startup, DirectoryAsConfigurationIsUnreadable) {
    const std::vector<std::vector<std::string>> cases = {
        {""}, {"--config", ""}, {"--config", "."}, {"--config="}};
    for (const auto& args : cases) {
        const std::string label = args.size() == 1 ? "[" + args[0] + "]" : args[0] + " " + args[1];
        Tree tree;
        tree.WriteConfig(kz4::e2e::ConfigYaml(kz4::e2e::FreePort()));
        tree.WriteReels();
        const Ended e = runToEnd(tree, args);
        ASSERT_TRUE(WIFEXITED(e.Status)) << label << " status " << e.Status;
        EXPECT_EQ(WEXITSTATUS(e.Status), 1) << label;
        EXPECT_TRUE(std::regex_search(
            e.Err, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d read config error.*directory)")))
            << label << ": " << e.Err;
        EXPECT_EQ(lineCount(e.Err), 1) << label << ": " << e.Err;
        EXPECT_EQ(e.Out, "") << label;
    }
}

// Faults before the logger exists must reach standard error with their text; the abnormal end
// stays.
TEST(Startup, FaultsBeforeTheLoggerReachStandardError) {
    struct Case {
        const char* Name;
        std::string Yaml;  // empty: the default test configuration
        bool BadReels;
        const char* Text;  // the fault's text, on standard error
    };

    const int closed = kz4::e2e::FreePort();  // nothing listens there: the broker refuses
    const std::vector<Case> cases = {
        {"listen as a list", "KZ4:\n  Server:\n    Listen: [127.0.0.1, 8080]\n", false,
         "'KZ4.Server.Listen' expected type 'string'"},
        {"refused broker",
         "Logger:\n  Stdout: stdout\n  LogKafkaConfig:\n    Enable: true\n    Topic: t\n"
         "    Addrs: 127.0.0.1:" +
             std::to_string(closed) + "\nKZ4:\n  Server:\n    Listen: 127.0.0.1:" +
             std::to_string(kz4::e2e::FreePort()) + "\n",
         false, "connect kafka failed: "},
        {"reel set that cannot serve a spin", "", true, "cannot serve a spin: Weight is below 1"},
        {"missing extra reel set",
         kz4::e2e::ConfigYaml(kz4::e2e::FreePort()) + "  Game:\n    ReelSets: [rtp_96.json]\n",
         false, "reel set file "},
        {"reel set named outside its folder",
         kz4::e2e::ConfigYaml(kz4::e2e::FreePort()) +
             "  Game:\n    ReelSet: ../../conf/server.yml\n",
         false, "reel set name \"../../conf/server.yml\" is not a file name in config/kz4/"},
    };
    for (const auto& c : cases) {
        Tree tree;
        tree.WriteConfig(c.Yaml.empty() ? kz4::e2e::ConfigYaml(kz4::e2e::FreePort()) : c.Yaml);
        tree.WriteReels();
        if (c.BadReels) {
            const std::string reels = tree.ReadFile("config/kz4/rtp_90.json");
            const std::string zeroWeight =
                std::regex_replace(reels, std::regex(R"("Weight": *\d+)"), R"("Weight": 0)");
            ASSERT_NE(zeroWeight, reels);
            std::ofstream(tree.Root / "config/kz4/rtp_90.json") << zeroWeight;
        }
        const Ended e = runToEnd(tree, {}, std::chrono::seconds(30));
        ASSERT_NE(e.Status, -1) << c.Name << ": still running";
        EXPECT_FALSE(WIFEXITED(e.Status) && WEXITSTATUS(e.Status) == 0) << c.Name;
        EXPECT_NE(e.Err.find(c.Text), std::string::npos) << c.Name << ": " << e.Err;
        if (c.Yaml.find("rtp_96.json") != std::string::npos) {
            EXPECT_NE(e.Err.find("config/kz4/rtp_96.json cannot serve a spin: Error opening file"),
                      std::string::npos)
                << e.Err;
        }
        EXPECT_NE(e.Err.find("服务异常 restart"), std::string::npos) << c.Name;
        EXPECT_EQ(e.Out.find("启动:"), std::string::npos) << c.Name << ": served anyway";
    }
}

// --version prints what the binary was built from and ends with status 0, reading no
// configuration.
TEST(Startup, VersionPrintsTheBuild) {
    Tree tree;  // no conf/server.yml: none is needed
    const Ended e = runToEnd(tree, {"--version"});
    ASSERT_TRUE(WIFEXITED(e.Status)) << e.Status;
    EXPECT_EQ(WEXITSTATUS(e.Status), 0) << e.Err;
    EXPECT_EQ(e.Out, buildinfo::VersionText());
    EXPECT_EQ(e.Err, "");
}

// A bad option prints the parser's message and the usage text, which lists the option, its
// description and its default, on standard error, and ends with status 2.
TEST(Startup, BadOptionPrintsUsage) {
    Tree tree;
    tree.WriteConfig(kz4::e2e::ConfigYaml(kz4::e2e::FreePort()));
    tree.WriteReels();
    const Ended e = runToEnd(tree, {"-x"});
    ASSERT_TRUE(WIFEXITED(e.Status)) << e.Status;
    EXPECT_EQ(WEXITSTATUS(e.Status), 2);
    EXPECT_NE(e.Err.find("-x"), std::string::npos) << e.Err;
    EXPECT_NE(e.Err.find("--config"), std::string::npos) << e.Err;
    EXPECT_NE(e.Err.find("config file"), std::string::npos) << e.Err;
    // The first argument names the file, so the default is that name in the configuration folder.
    const std::string defaultPath =
        (std::filesystem::canonical(tree.Root) / "conf" / "-x").string();
    EXPECT_NE(e.Err.find(defaultPath), std::string::npos) << e.Err;
    EXPECT_EQ(e.Out, "");
}

// A listener that cannot open is a failed start: its message on standard error, status 1.
TEST(Startup, AddressInUseEndsWithOne) {
    namespace asio = boost::asio;
    asio::io_context ctx;
    asio::ip::tcp::acceptor taken(ctx,
                                  asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const int port = taken.local_endpoint().port();
    Tree tree;
    tree.WriteConfig(kz4::e2e::ConfigYaml(port));
    tree.WriteReels();
    const Ended e = runToEnd(tree, {});
    ASSERT_TRUE(WIFEXITED(e.Status)) << e.Status << ": " << e.Err;
    EXPECT_EQ(WEXITSTATUS(e.Status), 1);
    EXPECT_NE(e.Err.find("listen tcp 127.0.0.1:" + std::to_string(port)), std::string::npos)
        << e.Err;
    EXPECT_NE(e.Err.find("in use"), std::string::npos) << e.Err;
}

}  // namespace

namespace {

// ExpectedPlayers makes room before the server says it is up, and says what it took; a count
// the machine cannot hold ends the start with status 1 and the reason, before anything serves.
TEST(Startup, ExpectedPlayersAreMadeRoomForOrRefused) {
    {
        Tree tree;
        const int port = kz4::e2e::FreePort();
        tree.WriteConfig(kz4::e2e::ConfigYaml(port, "info") + "    ExpectedPlayers: 20000\n");
        tree.WriteReels();
        Process server(tree, {});
        ASSERT_TRUE(server.WaitListening(port)) << tree.ReadFile("stderr.log");
        const std::string out = tree.ReadFile("stdout.log");
        const size_t room = out.find("room for 20000 players: registry sized");
        EXPECT_NE(room, std::string::npos) << out;
        EXPECT_LT(room, out.find("启动:")) << "room is made before the banner";
        kz4::e2e::Client c(port);
        EXPECT_EQ(c.Post("/auth/auth", std::string("\x12\x03KZ4", 5)).Status, 200);
    }
    {
        Tree tree;
        // A billion players would need about a terabyte.
        tree.WriteConfig(kz4::e2e::ConfigYaml(kz4::e2e::FreePort()) +
                         "    ExpectedPlayers: 1000000000\n");
        tree.WriteReels();
        const Ended e = runToEnd(tree, {});
        ASSERT_TRUE(WIFEXITED(e.Status)) << e.Status;
        EXPECT_EQ(WEXITSTATUS(e.Status), 1);
        EXPECT_NE(e.Err.find("KZ4.Server.ExpectedPlayers 1000000000 needs about"),
                  std::string::npos)
            << e.Err;
        EXPECT_EQ(e.Out.find("启动:"), std::string::npos) << "served anyway";
    }
}

// Minor page faults the process's main thread has taken so far: the tenth field of
// /proc/PID/task/PID/stat, counted after the command name (which ends at the last ')').
long mainThreadFaults(pid_t pid) {
    const std::string id = std::to_string(pid);
    std::ifstream in("/proc/" + id + "/task/" + id + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 1));
    std::string field;
    for (int i = 3; i <= 10 && fields >> field; ++i) {
    }
    return std::stol(field);
}

// With ExpectedPlayers the records of the log-ins that follow come from memory touched at start.
// A thousand records take about 180 pages of heap: made from fresh memory that is as many page
// faults on the request path, and with the room made it is a handful. One I/O thread: the main
// thread serves, and the faults counted are its own (the logger reads the debug information on a
// thread of its own meanwhile). The quietest of five batches is judged, so a fault that has nothing
// to do with the records (the machine moving a page) cannot decide it.
TEST(Startup, ReservedRoomServesLogInsWithoutFreshPages) {
    Tree tree;
    const int port = kz4::e2e::FreePort();
    tree.WriteConfig(kz4::e2e::ConfigYaml(port, "info", 1) + "    ExpectedPlayers: 20000\n");
    tree.WriteReels();
    Process server(tree, {});
    ASSERT_TRUE(server.WaitListening(port)) << tree.ReadFile("stderr.log");
    if (tree.ReadFile("stdout.log").find("no heap reserved") != std::string::npos) {
        GTEST_SKIP() << "this build's allocator offers no reservation (a sanitizer build)";
    }
    kz4::e2e::Client c(port);
    const std::string login("\x12\x03KZ4", 5);
    // The connection's own buffers come first.
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(c.Post("/auth/auth", login).Status, 200);
    }
    std::vector<long> batches;
    for (int b = 0; b < 5; ++b) {
        const long before = mainThreadFaults(server.Pid);
        for (int i = 0; i < 1000; ++i) {
            ASSERT_EQ(c.Post("/auth/auth", login).Status, 200) << "log-in " << i;
        }
        batches.push_back(mainThreadFaults(server.Pid) - before);
    }
    std::string counts;
    for (const long n : batches) {
        counts += std::to_string(n) + " ";
    }
    EXPECT_LT(*std::min_element(batches.begin(), batches.end()), 40)
        << "faults per batch: " << counts;
}

}  // namespace
