#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace kz4::e2e {

// A temporary install tree: conf/server.yml, config/kz4/rtp_90.json and src/KZ4 (the working
// directory). Removed on destruction.
struct Tree {
    std::filesystem::path Root;

    Tree();
    ~Tree();
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;

    void WriteConfig(const std::string& yaml, const std::string& name = "server.yml") const;
    // Copies the given reel-set file (default: the repository's config/kz4/rtp_90.json).
    void WriteReels(const std::filesystem::path& from = {}) const;

    std::filesystem::path WorkDir() const {
        return Root / "src" / "KZ4";
    }

    std::string ReadFile(const std::string& relative) const;
};

// A free loopback port, kept bound (not listening) by this process until it ends, so nothing
// else is given it before the server binds it (with SO_REUSEADDR, as the server does). A test
// connecting to it before a server listens there is refused, as on any closed port.
int FreePort();

// The configuration text for a server on 127.0.0.1:port with console logging at `level`; with
// ioThreads > 0 the server runs that many I/O threads, so requests of several connections really
// overlap even on a machine with two cores.
std::string ConfigYaml(int port, const std::string& level = "debug", int ioThreads = 0);

// A reel set that triggers often: the scatter stands in every window of columns 1 and 2 and in
// half of the windows of column 0, so a short run plays base, free and purchase spins. Free sets
// show no scatter and no wild, so a feature is never retriggered and the multiplier never drawn.
// column0 and its weights replace the first base column.
std::string TriggeringReels(const std::string& column0 = "[13,1,2,3,4,5]",
                            const std::string& column0Weight = "[1,1,1,1,1,1]");

// Runs build/kz4 in the tree's working directory with stdout and stderr in Root/stdout.log and
// Root/stderr.log. On destruction a server still running is stopped with SIGTERM and waited for
// (SIGKILL after a grace), so it ends as an operator would end it and its sanitizers report.
// The destructor fails the running test when the server ended before it was asked to (a crash,
// an abort) or when its standard error holds a sanitizer report ("Sanitizer", "runtime error:").
struct Process {
    pid_t Pid = -1;
    std::filesystem::path Stderr;
    bool ExitExpected = false;  // set by WaitExit: the test waited for the end itself
    std::thread Copier;         // with pipeStdout: copies the pipe into stdout.log

    // With pipeStdout the server's standard output is a pipe, copied into Root/stdout.log as it
    // arrives, as when an operator pipes it into another program.
    Process(const Tree& tree, const std::vector<std::string>& args, bool pipeStdout = false);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Waits (bounded) until the port accepts connections; false when the process ended first.
    bool WaitListening(int port, std::chrono::milliseconds limit = std::chrono::seconds(15));
    // Waits (bounded) for the process to end; returns its wait status, or -1 on time-out. A test
    // that calls it expects the process to end, so an end is then no early exit.
    int WaitExit(std::chrono::milliseconds limit = std::chrono::seconds(15));
};

// One game server on a shared player store (a Redis at redisAddress, host:port), in a tree of its
// own, with two I/O threads; started by the constructor. storeExtra goes into the configuration's
// Store section and serverExtra into its Server section; with `admin`, an admin listener too (its
// start works out the reel set's designed RTP, seconds under the sanitizers).
struct StoreServer {
    explicit StoreServer(const std::string& redisAddress,
                         const std::string& storeExtra = "",
                         const std::string& serverExtra = "",
                         bool admin = false);

    // Starts the server (again) and waits until it listens.
    void Start();
    // Stops the server as a deploy does (SIGTERM) and waits for its end, which must be clean.
    void Stop();

    std::string Url() const {
        return "http://127.0.0.1:" + std::to_string(Port);
    }

    Tree tree;
    const int Port;
    const int AdminPort;  // 0 without an admin listener
    std::unique_ptr<Process> server;
};

struct Reply {
    int Status = 0;
    std::map<std::string, std::string> Headers;  // lower-case names
    std::string Body;
    bool Closed = false;  // the server closed the connection after the reply
};

// A keep-alive HTTP/1.1 client on one loopback connection.
struct Client {
    explicit Client(int port);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    Reply Send(const std::string& method,
               const std::string& target,
               const std::string& body,
               const std::vector<std::pair<std::string, std::string>>& headers = {});

    Reply Post(const std::string& target,
               const std::string& body,
               const std::vector<std::pair<std::string, std::string>>& headers = {}) {
        return Send("POST", target, body, headers);
    }

    struct Impl;
    Impl* impl;
};

// Player headers for a logged-in user.
std::vector<std::pair<std::string, std::string>> PlayerHeaders(const std::string& uid,
                                                               const std::string& token,
                                                               const std::string& gt = "KZ4");

}  // namespace kz4::e2e
