/*
 * Gives end-to-end tests a real server process, the temporary tree it runs in and an HTTP client
 * to talk to it. A test first fills a Tree with a configuration naming a port from FreePort and
 * with the reels, then starts a Process there, waits until it listens and sends requests through
 * Client. StoreServer bundles those steps for one server. The Tree must outlive its Process, whose
 * destructor still reads the log in it. Process::Pid is the shared state: it turns -1 once the
 * child has been reaped, and later steps go by that.
 */
#include "tests/e2e/harness.h"

#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kz4::e2e {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// The process id and a random number in the name keep parallel test runs apart. The directories
// are made here because the Write methods create files only.
Tree::Tree() {
    std::random_device rd;
    Root = fs::temp_directory_path() /
           ("kz4-e2e-" + std::to_string(getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(Root / "conf");
    fs::create_directories(Root / "config" / "kz4");
    fs::create_directories(WorkDir());
}

Tree::~Tree() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(Root, ec);
}

void Tree::WriteConfig(const std::string& yaml, const std::string& name) const {
    // The temporary stream closes at the end of the statement, so the text is in the file before a
    // server is started.
    std::ofstream(Root / "conf" / name) << yaml;
}

void Tree::WriteReels(const fs::path& from) const {
    const fs::path src = from.empty() ? fs::path(KZ4_SOURCE_DIR) / "config/kz4/rtp_90.json" : from;
    fs::copy_file(src, Root / "config/kz4/rtp_90.json", fs::copy_options::overwrite_existing);
}

// A file that does not exist yet reads as an empty string, so a test can poll a log from the
// start.
std::string Tree::ReadFile(const std::string& relative) const {
    std::ifstream in(Root / relative, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

int FreePort() {
    // The port stays bound, not listening, by a socket this process keeps to its end: no other
    // FreePort and no outgoing connection can be given it meanwhile, while the server, which
    // binds with SO_REUSEADDR as this socket does, may still bind and listen on it.
    static std::vector<int>& held = *new std::vector<int>();
    static std::mutex mu;
    // SOCK_CLOEXEC keeps the held sockets out of the servers started later; only this process
    // holds the ports.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error("socket failed");
    }
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    // The zeroed sin_port asks the kernel to choose a port; getsockname then reads the choice back
    // into addr.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("bind to a free loopback port failed");
    }
    std::lock_guard lock(mu);
    held.push_back(fd);
    return ntohs(addr.sin_port);
}

// The text ends inside the Server section, so a caller can append further keys indented by four
// spaces, or a sibling section indented by two. With ioThreads at 0 the key is left out.
std::string ConfigYaml(int port, const std::string& level, int ioThreads) {
    std::string yaml = "Logger:\n  Stdout: stdout\n  Level: " + level +
                       "\nKZ4:\n  Server:\n    Listen: 127.0.0.1:" + std::to_string(port) +
                       "\n    Name: kz4-e2e\n";
    if (ioThreads > 0) {
        yaml += "    IoThreads: " + std::to_string(ioThreads) + "\n";
    }
    return yaml;
}

Process::Process(const Tree& tree, const std::vector<std::string>& args, bool pipeStdout)
    : Stderr(tree.Root / "stderr.log") {
    const std::string out = (tree.Root / "stdout.log").string();
    const std::string err = Stderr.string();
    const std::string dir = tree.WorkDir().string();
    std::vector<std::string> argv = {KZ4_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    int pipeFds[2] = {-1, -1};
    // Close-on-exec drops both original pipe ends at execv, while the copy dup2 puts on descriptor
    // 1 stays open. A stray write end in another child would keep the copier from seeing the end
    // of the output.
    if (pipeStdout && pipe2(pipeFds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    Pid = fork();
    if (Pid < 0) {
        throw std::runtime_error("fork failed");
    }
    // The child leaves only through execv or _exit, so it never runs the test program's exit
    // handlers or flushes its buffers a second time.
    if (Pid == 0) {
        int o = pipeStdout ? pipeFds[1] : open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(o, 1);
        dup2(e, 2);
        if (chdir(dir.c_str()) != 0) {
            _exit(127);
        }
        // The pointers refer to the strings in argv, which must stay unchanged until execv; the
        // array has to end with a null pointer.
        std::vector<char*> cargv;
        cargv.reserve(argv.size() + 1);
        for (auto& a : argv) {
            cargv.push_back(a.data());
        }
        cargv.push_back(nullptr);
        execv(cargv[0], cargv.data());
        _exit(127);
    }
    if (pipeStdout) {
        // The parent gives up its write end, or read in the copier would never return 0 after the
        // server ends.
        close(pipeFds[1]);
        // The lambda takes the descriptor and the path by value because the thread outlives the
        // constructor's locals.
        Copier = std::thread([in = pipeFds[0], out] {
            const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            char buf[4096];
            for (;;) {
                const ssize_t n = read(in, buf, sizeof(buf));
                if (n <= 0) {
                    break;
                }
                (void)!write(o, buf, static_cast<size_t>(n));
            }
            close(o);
            close(in);
        });
    }
}

namespace {

// Decodes a waitpid status: on Linux 256 gives "exit status 1" and 9 gives "signal 9".
std::string describeStatus(int status) {
    if (WIFEXITED(status)) {
        return "exit status " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return "signal " + std::to_string(WTERMSIG(status));
    }
    return "wait status " + std::to_string(status);
}

// The lines of a server's standard error that a sanitizer or a crash handler wrote.
std::string sanitizerReport(const fs::path& stderrPath) {
    std::ifstream in(stderrPath);
    std::string line;
    std::string report;
    // Once a marker line is seen, the lines after it are kept too, since stack frames carry no
    // marker. The size is checked before appending, so the last line may take the report past 8192
    // bytes.
    bool reporting = false;
    while (std::getline(in, line)) {
        if (line.find("Sanitizer") != std::string::npos ||
            line.find("runtime error:") != std::string::npos) {
            reporting = true;
        }
        if (reporting && report.size() < 8192) {
            report += line + "\n";
        }
    }
    return report;
}

}  // namespace

// The order matters: the child is reaped first, which lets the copier reach the end of the pipe
// and be joined, and standard error is read last, when a sanitizer's exit report is in it.
Process::~Process() {
    if (Pid > 0) {
        int status = 0;
        // With WNOHANG, waitpid returns 0 while the child runs and its id once it has ended.
        // ExitExpected excuses an end that came after an earlier WaitExit timed out.
        if (waitpid(Pid, &status, WNOHANG) == Pid) {
            if (!ExitExpected) {
                ADD_FAILURE() << "the server ended before the test stopped it: "
                              << describeStatus(status);
            }
        } else {
            // Stopped as an operator stops it; a server that does not end within the grace is a
            // failure of its own, and is then killed.
            kill(Pid, SIGTERM);
            const int ended = WaitExit(std::chrono::seconds(15));
            // On a time-out WaitExit leaves Pid as it was, so it can still be killed and reaped
            // here.
            if (ended == -1) {
                ADD_FAILURE() << "the server did not stop within 15 s of SIGTERM";
                kill(Pid, SIGKILL);
                waitpid(Pid, nullptr, 0);
            } else if (!WIFEXITED(ended) || WEXITSTATUS(ended) != 0) {
                ADD_FAILURE() << "the server's stop on SIGTERM ended with "
                              << describeStatus(ended);
            }
        }
        Pid = -1;
    }
    if (Copier.joinable()) {
        Copier.join();
    }
    if (const std::string report = sanitizerReport(Stderr); !report.empty()) {
        ADD_FAILURE() << "the server's standard error holds a sanitizer report:\n" << report;
    }
}

bool Process::WaitListening(int port, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // Looking for an early end first makes a server that fails at startup return false at once
        // instead of using up the limit. Pid becomes -1 so that the destructor does not wait for
        // it again.
        if (waitpid(Pid, &status, WNOHANG) == Pid) {
            Pid = -1;
            return false;
        }
        // Each attempt uses a fresh socket. The one that succeeds closes on return, so the server
        // sees a short probe connection before the test's own.
        asio::io_context ctx;
        tcp::socket sock(ctx);
        boost::system::error_code ec;
        sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
        if (!ec) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

int Process::WaitExit(std::chrono::milliseconds limit) {
    // Set before waiting, so it holds even when this call times out and the process ends later.
    ExitExpected = true;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(Pid, &status, WNOHANG) == Pid) {
            Pid = -1;
            return status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

// ctx is declared before sock, which is built on it and must be destroyed first. The buffer lives
// as long as the connection because a read may take in bytes beyond the current reply.
struct Client::Impl {
    asio::io_context ctx;
    tcp::socket sock{ctx};
    beast::flat_buffer buffer;
};

Client::Client(int port) : impl(new Impl) {
    impl->sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
}

Client::~Client() {
    boost::system::error_code ec;
    impl->sock.shutdown(tcp::socket::shutdown_both, ec);
    delete impl;
}

// Blocks until the whole reply is in, and throws when writing or reading fails.
Reply Client::Send(const std::string& method,
                   const std::string& target,
                   const std::string& body,
                   const std::vector<std::pair<std::string, std::string>>& headers) {
    http::request<http::string_body> req{http::string_to_verb(method), target, 11};
    req.set(http::field::host, "127.0.0.1");
    for (const auto& [k, v] : headers) {
        // set replaces a field of the same name, so a caller can override Host, and of repeated
        // names the last one is sent.
        req.set(k, v);
    }
    req.body() = body;
    // Must follow the body, since it derives Content-Length from it.
    req.prepare_payload();
    http::write(impl->sock, req);
    http::response_parser<http::string_body> parser;
    // Allows replies of up to 64 MiB (67108864 bytes), above Beast's default limit.
    parser.body_limit(64 << 20);
    // A reply to HEAD may announce a length but carries no body; without the skip, the read would
    // wait for bytes that never come.
    parser.skip(method == "HEAD");
    http::read(impl->sock, impl->buffer, parser);
    auto& res = parser.get();
    Reply out;
    out.Status = static_cast<int>(res.result_int());
    for (const auto& f : res) {
        std::string name(f.name_string());
        for (auto& c : name) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        // When a field is repeated, the last value stays.
        out.Headers[name] = std::string(f.value());
    }
    out.Body = res.body();
    // Taken from the reply's version and Connection field, not from watching the socket.
    out.Closed = !res.keep_alive();
    return out;
}

std::vector<std::pair<std::string, std::string>> PlayerHeaders(const std::string& uid,
                                                               const std::string& token,
                                                               const std::string& gt) {
    return {{"uid", uid}, {"gt", gt}, {"token", token}};
}

// Builds the JSON by hand. Each weight list has as many entries as its column, so a caller's
// column0 of four symbols needs four weights.
std::string TriggeringReels(const std::string& column0, const std::string& column0Weight) {
    const std::string base = "[" + column0 + ",[13,6,8],[13,9,10],[1,2,3,4,5,6],[8,9,10,11,1,2]]";
    const std::string baseWeight =
        "[" + column0Weight + ",[1,1,1],[1,1,1],[1,1,1,1,1,1],[1,1,1,1,1,1]]";
    const std::string free = "[[3,3,4,5],[3,6,7,8],[3,9,10,11],[1,2,3,4],[5,6,7,8]]";
    const std::string freeWeight = "[[1,1,1,1],[1,1,1,1],[1,1,1,1],[1,1,1,1],[1,1,1,1]]";
    std::string s = "{\"reel\":" + base + ",\"reelWeight\":" + baseWeight;
    for (int k = 1; k <= 5; ++k) {
        s += ",\"reelFree" + std::to_string(k) + "\":" + free;
        s += ",\"reelFreeWeight" + std::to_string(k) + "\":" + freeWeight;
    }
    s += ",\"freeGameMulPro\":{\"1\":{\"2\":1},\"2\":{\"2\":1},\"3\":{\"3\":1},\"4\":{\"5\":1},"
         "\"5\":{\"8\":1}},\"fuMulPro\":{\"1\":1},\"Weight\":1}";
    return s;
}

StoreServer::StoreServer(const std::string& redisAddress,
                         const std::string& storeExtra,
                         const std::string& serverExtra,
                         bool admin)
    : Port(FreePort()), AdminPort(admin ? FreePort() : 0) {
    // serverExtra comes straight after ConfigYaml, while the Server section is still open;
    // storeExtra comes last and continues Store. Both need four-space indentation and a newline
    // after each key.
    tree.WriteConfig(ConfigYaml(Port, "info", 2) + serverExtra +
                     (admin ? "  Admin:\n    Listen: 127.0.0.1:" + std::to_string(AdminPort) + "\n"
                            : std::string()) +
                     "  Store:\n    Redis: " + redisAddress + "\n" + storeExtra);
    tree.WriteReels();
    Start();
}

// Port and tree stay the same across restarts, while the logs are truncated. Call Stop before
// starting again: the new process is launched before the assignment destroys the old one. A failed
// ASSERT only records the failure and returns, so the constructor still completes.
void StoreServer::Start() {
    server = std::make_unique<Process>(tree, std::vector<std::string>{});
    ASSERT_TRUE(server->WaitListening(Port)) << tree.ReadFile("stderr.log");
}

void StoreServer::Stop() {
    kill(server->Pid, SIGTERM);
    // Zero means a normal exit with code 0; a death by signal or the -1 of a time-out fails the
    // test. The reset then checks standard error for a sanitizer report before another Start can
    // truncate it.
    EXPECT_EQ(server->WaitExit(), 0) << tree.ReadFile("stderr.log");
    server.reset();
}

}  // namespace kz4::e2e
