// The call stack attached to entries at error level and above.

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <backtrace.h>
#include <boost/core/demangle.hpp>
#include <boost/stacktrace/stacktrace.hpp>

#include "lib/qel-server-core/core/flog/internal.h"

namespace core::flog {

namespace {

struct Frame {
    std::string Function;
    std::string File;
    int Line = 0;
};

void ignoreError(void* /*data*/, const char* /*msg*/, int /*errnum*/) {}

// One symbol table for the whole process, safe for concurrent lookups. Boost.Stacktrace's own
// lookup builds a table per thread and never frees it, which a server with a thread per
// connection cannot afford; so Boost captures the addresses and the names are resolved here.
backtrace_state* symbols() {
    static backtrace_state* state = backtrace_create_state(nullptr, 1, ignoreError, nullptr);
    return state;
}

// Called once per function at the address, the innermost inlined one first.
int addFrame(void* data, uintptr_t /*pc*/, const char* file, int line, const char* function) {
    auto* frames = static_cast<std::vector<Frame>*>(data);
    frames->push_back(Frame{function != nullptr ? boost::core::demangle(function) : std::string(),
                            file != nullptr ? file : "", line});
    return 0;
}

void setSymbol(void* data,
               uintptr_t /*pc*/,
               const char* symname,
               uintptr_t /*symval*/,
               uintptr_t /*symsize*/) {
    if (symname != nullptr) {
        *static_cast<std::string*>(data) = boost::core::demangle(symname);
    }
}

// The logger's own frames (and Boost's capturing ones) sit on top of the caller's.
bool isLoggerFrame(const std::string& function) {
    const std::string_view head = std::string_view(function).substr(0, function.find('('));
    return head.find("core::flog::") != std::string_view::npos ||
           head.find("boost::stacktrace::") != std::string_view::npos;
}

// The frames at one return address (several when calls were inlined there), looked up once: the
// names of a running program do not change, so each address is resolved by the first stack that
// reaches it and read from here afterwards. Entries are never removed, so references stay valid.
const std::vector<Frame>& framesAt(uintptr_t pc) {
    static auto& mu = *new std::shared_mutex();
    static auto& cache = *new std::unordered_map<uintptr_t, std::vector<Frame>>();
    {
        std::shared_lock lock(mu);
        if (auto it = cache.find(pc); it != cache.end()) {
            return it->second;
        }
    }
    std::vector<Frame> frames;
    std::string symbol;
    if (backtrace_state* state = symbols(); state != nullptr) {
        // libbacktrace reads the debug information lazily, guarded by atomics of its own that
        // ThreadSanitizer cannot see (the library is not instrumented). Lookups happen once per
        // address, so taking them one at a time costs nothing and keeps the order plain.
        static auto& lookupMu = *new std::mutex();
        std::lock_guard lookup(lookupMu);
        // A return address points after the call; one byte back lies on the calling line.
        backtrace_pcinfo(state, pc - 1, addFrame, ignoreError, &frames);
        backtrace_syminfo(state, pc - 1, setSymbol, ignoreError, &symbol);
    }
    if (frames.empty()) {
        frames.push_back(Frame{});
    }
    // Debug information names functions of internal linkage (anonymous namespaces, lambdas)
    // without their scope; the symbol table has the full name of the function the address lies
    // in, which is the outermost of the inlined ones.
    if (!symbol.empty()) {
        frames.back().Function = std::move(symbol);
    }
    std::unique_lock lock(mu);
    return cache.try_emplace(pc, std::move(frames)).first->second;
}

}  // namespace

std::string captureStack() {
    const boost::stacktrace::stacktrace trace;
    std::vector<const Frame*> frames;
    frames.reserve(trace.size() * 2);
    for (const auto& f : trace) {
        const auto pc = reinterpret_cast<uintptr_t>(f.address());
        if (pc == 0) {
            continue;
        }
        for (const Frame& fr : framesAt(pc)) {
            frames.push_back(&fr);
        }
    }
    size_t first = 0;
    while (first < frames.size() && isLoggerFrame(frames[first]->Function)) {
        ++first;
    }
    std::string out;
    for (size_t i = first; i < frames.size(); ++i) {
        if (i > first) {
            out += '\n';
        }
        const Frame& fr = *frames[i];
        out += fr.Function.empty() ? "??" : fr.Function;
        out += "\n\t";
        out += fr.File.empty() ? "??" : fr.File;
        out += ':';
        out += std::to_string(fr.Line);
    }
    return out;
}

}  // namespace core::flog
