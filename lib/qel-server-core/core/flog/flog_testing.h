#pragma once

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace core::flog::testing {

// A fresh directory under the system's temporary directory, removed with its content.
struct TempDir {
    std::filesystem::path Path;

    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "flog-XXXXXX").string();
        Path = mkdtemp(tmpl.data());
    }

    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(Path, ec);
    }

    std::string operator/(const std::string& name) const {
        return (Path / name).string();
    }
};

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> out;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line)) {
        out.push_back(line);
    }
    return out;
}

// Sends a descriptor (1 or 2) to a temporary file until Take() hands back what was written.
class FdCapture {
public:
    explicit FdCapture(int fd) : fd(fd) {
        std::fflush(nullptr);
        saved = ::dup(fd);
        const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(file, fd);
        ::close(file);
    }

    ~FdCapture() {
        restore();
    }

    FdCapture(const FdCapture&) = delete;
    FdCapture& operator=(const FdCapture&) = delete;

    std::string Take() {
        restore();
        return ReadFile(path);
    }

private:
    void restore() {
        if (saved >= 0) {
            ::dup2(saved, fd);
            ::close(saved);
            saved = -1;
        }
    }

    TempDir dir;
    std::string path = dir / "captured";
    int fd;
    int saved = -1;
};

// Sets the TZ variable for the scope, so local times are known.
class ScopedTz {
public:
    explicit ScopedTz(const char* tz) {
        // Tests change TZ before starting any thread of their own.
        if (const char* old = ::getenv("TZ")) {  // NOLINT(concurrency-mt-unsafe)
            previous = old;
        }
        ::setenv("TZ", tz, 1);  // NOLINT(concurrency-mt-unsafe)
        ::tzset();
    }

    ~ScopedTz() {
        if (previous) {
            ::setenv("TZ", previous->c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
        } else {
            ::unsetenv("TZ");  // NOLINT(concurrency-mt-unsafe)
        }
        ::tzset();
    }

    ScopedTz(const ScopedTz&) = delete;
    ScopedTz& operator=(const ScopedTz&) = delete;

private:
    std::optional<std::string> previous;
};

}  // namespace core::flog::testing
