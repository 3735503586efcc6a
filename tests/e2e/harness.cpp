#include "tests/e2e/harness.h"

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kz4::e2e {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

Tree::Tree() {
    std::random_device rd;
    Root = fs::temp_directory_path() /
           ("kz4-e2e-" + std::to_string(getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(Root / "conf");
    fs::create_directories(Root / "config" / "kz4");
    fs::create_directories(WorkDir());
}

Tree::~Tree() {
    std::error_code ec;
    fs::remove_all(Root, ec);
}

void Tree::WriteConfig(const std::string& yaml, const std::string& name) const {
    std::ofstream(Root / "conf" / name) << yaml;
}

void Tree::WriteReels(const fs::path& from) const {
    const fs::path src = from.empty() ? fs::path(KZ4_SOURCE_DIR) / "config/kz4/rtp_90.json" : from;
    fs::copy_file(src, Root / "config/kz4/rtp_90.json", fs::copy_options::overwrite_existing);
}

std::string Tree::ReadFile(const std::string& relative) const {
    std::ifstream in(Root / relative, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

int FreePort() {
    asio::io_context ctx;
    tcp::acceptor acceptor(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}

std::string ConfigYaml(int port, const std::string& level) {
    return "Logger:\n  Stdout: stdout\n  Level: " + level +
           "\nKZ4:\n  Server:\n    Listen: 127.0.0.1:" + std::to_string(port) +
           "\n    Name: kz4-e2e\n";
}

Process::Process(const Tree& tree, const std::vector<std::string>& args) {
    const std::string out = (tree.Root / "stdout.log").string();
    const std::string err = (tree.Root / "stderr.log").string();
    const std::string dir = tree.WorkDir().string();
    std::vector<std::string> argv = {KZ4_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    Pid = fork();
    if (Pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (Pid == 0) {
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(o, 1);
        dup2(e, 2);
        if (chdir(dir.c_str()) != 0) {
            _exit(127);
        }
        std::vector<char*> cargv;
        cargv.reserve(argv.size() + 1);
        for (auto& a : argv) {
            cargv.push_back(a.data());
        }
        cargv.push_back(nullptr);
        execv(cargv[0], cargv.data());
        _exit(127);
    }
}

Process::~Process() {
    if (Pid > 0) {
        kill(Pid, SIGKILL);
        waitpid(Pid, nullptr, 0);
    }
}

bool Process::WaitListening(int port, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(Pid, &status, WNOHANG) == Pid) {
            Pid = -1;
            return false;
        }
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

Reply Client::Send(const std::string& method,
                   const std::string& target,
                   const std::string& body,
                   const std::vector<std::pair<std::string, std::string>>& headers) {
    http::request<http::string_body> req{http::string_to_verb(method), target, 11};
    req.set(http::field::host, "127.0.0.1");
    for (const auto& [k, v] : headers) {
        req.set(k, v);
    }
    req.body() = body;
    req.prepare_payload();
    http::write(impl->sock, req);
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 << 20);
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
        out.Headers[name] = std::string(f.value());
    }
    out.Body = res.body();
    out.Closed = !res.keep_alive();
    return out;
}

std::vector<std::pair<std::string, std::string>> PlayerHeaders(const std::string& uid,
                                                               const std::string& token,
                                                               const std::string& gt) {
    return {{"uid", uid}, {"gt", gt}, {"token", token}};
}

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

}  // namespace kz4::e2e
