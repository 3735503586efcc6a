#include "lib/utils/utils.h"

#include <chrono>
#include <cmath>
#include <iostream>
#include <stdexcept>

#include <boost/stacktrace.hpp>

#include "lib/qel-server-core/core/flog/flog.h"

namespace utils {

std::string GameType;
std::string ServerName;

std::string FormatBase32(uint64_t v) {
    static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuv";
    char buf[16];
    int pos = sizeof(buf);
    do {
        buf[--pos] = digits[v & 31];
        v >>= 5;
    } while (v != 0);
    return std::string(buf + pos, sizeof(buf) - pos);
}

int64_t NowUnixMillis() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return ns / 1000000;
}

std::string GenOrderIDAt(std::string_view uid, int64_t unixMillis) {
    std::string out(uid);
    if (unixMillis < 0) {
        // The clock never reads before 1970 here; keep the sign rather than wrap around.
        out += '-';
        out += FormatBase32(static_cast<uint64_t>(-unixMillis));
        return out;
    }
    out += FormatBase32(static_cast<uint64_t>(unixMillis));
    return out;
}

std::string GenOrderID(std::string_view uid) {
    return GenOrderIDAt(uid, NowUnixMillis());
}

double RoundFloat(double input, int decimals) {
    double p = std::pow(10.0, decimals);
    return std::round(input * p) / p;  // std::round takes halves away from zero
}

double ParseFloat64(double v) {
    const double scaled = v * 1000000000.0;
    // Above about 1.8e299 the scaled value is infinite; such a value has no digits below 1e-9
    // anyway, so it is kept as it is rather than made infinite.
    if (std::isinf(scaled) && std::isfinite(v)) {
        return v;
    }
    return std::round(scaled) / 1000000000.0;
}

namespace {

bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') {
            x = static_cast<char>(x - 'A' + 'a');
        }
        if (y >= 'A' && y <= 'Z') {
            y = static_cast<char>(y - 'A' + 'a');
        }
        if (x != y) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string HeaderValue(const Header& header, std::string_view name) {
    for (const auto& [k, v] : header.Fields) {
        if (equalFold(k, name)) {
            return v;
        }
    }
    return {};
}

std::string GetUid(const Header& header) {
    return HeaderValue(header, "uid");
}

std::string GetGameType(const Header& header) {
    return HeaderValue(header, "gt");
}

std::string GetToken(const Header& header) {
    return HeaderValue(header, "token");
}

std::string FaultText(const std::exception_ptr& fault) {
    if (!fault) {
        return {};
    }
    try {
        std::rethrow_exception(fault);
    } catch (const std::exception& e) {
        return e.what();
    } catch (const std::string& s) {
        return s;
    } catch (const char* s) {
        return s;
    } catch (...) {
        return "unknown fault";
    }
}

void TryCatch(const std::function<void()>& execFunc,
              const std::function<void(std::exception_ptr)>& catchFunc) {
    try {
        execFunc();
    } catch (...) {
        auto fault = std::current_exception();
        core::flog::Log.Error("执行异常", FaultText(fault));
        std::cerr << boost::stacktrace::stacktrace() << std::flush;
        if (catchFunc) {
            catchFunc(fault);
        }
    }
}

void DingLogCatch(std::string_view /*service*/, std::string_view /*message*/, int64_t /*t*/) {}

}  // namespace utils
