#pragma once

// A real redis-server for tests: started on a free loopback port in a temporary folder, with
// nothing written to disk, and stopped (SIGTERM, then SIGKILL) when the value goes. Header-only,
// so the unit tests of the store and the end-to-end tests share it.

#include <chrono>
#include <csignal>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace game::store::testing {

class RedisServer {
public:
    RedisServer() : port_(freePort()) {
        char pattern[] = "/tmp/kz4-redis-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            throw std::runtime_error("mkdtemp for redis-server");
        }
        dir_ = pattern;
        Start();
    }

    ~RedisServer() {
        Stop();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    RedisServer(const RedisServer&) = delete;
    RedisServer& operator=(const RedisServer&) = delete;

    int Port() const {
        return port_;
    }

    std::string Address() const {
        return "127.0.0.1:" + std::to_string(port_);
    }

    // Starts the server (again, after Stop, on the same port and with an empty data set) and
    // waits until it answers.
    void Start() {
        if (pid_ > 0) {
            return;
        }
        const std::string port = std::to_string(port_);
        const std::string dir = dir_.string();
        pid_ = fork();
        if (pid_ < 0) {
            throw std::runtime_error("fork for redis-server");
        }
        if (pid_ == 0) {
            std::freopen("/dev/null", "w", stdout);
            execlp("redis-server", "redis-server", "--port", port.c_str(), "--bind", "127.0.0.1",
                   "--dir", dir.c_str(), "--save", "", "--appendonly", "no", "--daemonize", "no",
                   nullptr);
            _exit(127);
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            if (Command({"PING"}) == "PONG") {
                return;
            }
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                throw std::runtime_error("redis-server ended at start (is it installed?)");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        throw std::runtime_error("redis-server did not answer within 10 s");
    }

    void Stop() {
        if (pid_ <= 0) {
            return;
        }
        Resume();
        kill(pid_, SIGTERM);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > until) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid_ = -1;
    }

    // Freezes the server (SIGSTOP): connections stay open and nothing answers, as with a store
    // that hangs. Resume undoes it.
    void Pause() {
        if (pid_ > 0) {
            kill(pid_, SIGSTOP);
        }
    }

    void Resume() {
        if (pid_ > 0) {
            kill(pid_, SIGCONT);
        }
    }

    // Runs one command on a fresh connection; the reply as text (a string, status, error or
    // integer; an array's elements joined by line feeds), empty when nothing answered.
    std::string Command(const std::vector<std::string>& argv) const {
        timeval tv{1, 0};
        redisContext* c = redisConnectWithTimeout("127.0.0.1", port_, tv);
        if (c == nullptr || c->err != 0) {
            if (c != nullptr) {
                redisFree(c);
            }
            return {};
        }
        redisSetTimeout(c, tv);
        std::vector<const char*> args;
        std::vector<size_t> lens;
        for (const std::string& a : argv) {
            args.push_back(a.data());
            lens.push_back(a.size());
        }
        auto* r = static_cast<redisReply*>(
            redisCommandArgv(c, static_cast<int>(args.size()), args.data(), lens.data()));
        std::string out;
        if (r != nullptr) {
            out = text(r);
            freeReplyObject(r);
        }
        redisFree(c);
        return out;
    }

private:
    static std::string text(const redisReply* r) {
        switch (r->type) {
            case REDIS_REPLY_INTEGER:
                return std::to_string(r->integer);
            case REDIS_REPLY_ARRAY: {
                std::string out;
                for (size_t i = 0; i < r->elements; ++i) {
                    out += (i > 0 ? "\n" : "") + text(r->element[i]);
                }
                return out;
            }
            case REDIS_REPLY_NIL:
                return {};
            default:
                return {r->str, r->len};
        }
    }

    static int freePort() {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            throw std::runtime_error("no free loopback port for redis-server");
        }
        close(fd);
        return ntohs(addr.sin_port);
    }

    int port_;
    std::filesystem::path dir_;
    pid_t pid_ = -1;
};

}  // namespace game::store::testing
