/*
 * Turns clock readings, numbers, request headers and faults into the values and texts used to
 * serve and log a request. The header getters share one scan that ignores case and stops at the
 * first match. An order id is the uid with the clock's milliseconds appended in base 32. TryCatch
 * gets its log text from FaultText, and LogSafe wraps AppendLogSafe, which asks ValidUTF8 which
 * bytes may stay as they are.
 */
#include "lib/utils/utils.h"

#include <chrono>
#include <cmath>
#include <iostream>
#include <stdexcept>

#include <boost/stacktrace.hpp>

#include "lib/qel-server-core/core/flog/flog.h"
#include "lib/utils/envelope.h"

namespace utils {

std::string FormatBase32(uint64_t v) {
    static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuv";
    // 64 bits in groups of five make at most 13 digits. They are filled in from the end because
    // the lowest digit comes out first: 32 gives '0', then '1', read as "10".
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
    // For 1.25 at one decimal: 12.5 is rounded to 13, then divided back to 1.3.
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

// Folds ASCII letters only; other bytes must match exactly. The length check keeps b[i] in range.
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

namespace {

// The view points into header.Fields, so it must not outlive the header; the callers here copy it
// before returning.
std::string_view headerView(const Header& header, std::string_view name) {
    for (const auto& [k, v] : header.Fields) {
        if (equalFold(k, name)) {
            return v;
        }
    }
    return {};
}

}  // namespace

std::string HeaderValue(const Header& header, std::string_view name) {
    return std::string(headerView(header, name));
}

std::string GetUid(const Header& header) {
    const std::string_view uid = headerView(header, "uid");
    // Exactly 64 bytes still pass. An overlong gt empties the uid too, although GetGameType would
    // return that gt whole.
    if (uid.size() > MaxIdentityBytes || headerView(header, "gt").size() > MaxIdentityBytes) {
        return {};
    }
    return std::string(uid);
}

std::string GetGameType(const Header& header) {
    return HeaderValue(header, "gt");
}

std::string GetToken(const Header& header) {
    return HeaderValue(header, "token");
}

std::string FaultText(const std::exception_ptr& fault) {
    // Rethrowing a null exception_ptr is undefined, so it is answered before the try.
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
        // Holding the exception here keeps it alive for both the log text and catchFunc. A fault
        // thrown by catchFunc itself leaves TryCatch.
        auto fault = std::current_exception();
        core::flog::Log.Error("执行异常", FaultText(fault));
        std::cerr << boost::stacktrace::stacktrace() << std::flush;
        if (catchFunc) {
            catchFunc(fault);
        }
    }
}

void DingLogCatch(std::string_view /*service*/, std::string_view /*message*/, int64_t /*t*/) {}

namespace {

// The length of the well-formed UTF-8 sequence at the start of s, or 0.
size_t utf8Length(std::string_view s) {
    const auto lead = static_cast<unsigned char>(s[0]);
    // The lead byte proposes a length, 0xC3 for example two bytes, and ValidUTF8 judges exactly
    // that many. A continuation byte proposes 0. s must not be empty.
    const size_t n = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    return n > 0 && n <= s.size() && ValidUTF8(s.substr(0, n)) ? n : 0;
}

}  // namespace

void AppendLogSafe(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    // The cut counts bytes, so it can split a character; the bytes left of it then come out as
    // \xHH.
    const std::string_view kept = text.substr(0, LoggedValueBytes);
    size_t i = 0;
    while (i < kept.size()) {
        const auto c = static_cast<unsigned char>(kept[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
            ++i;
        } else if (const size_t n = c >= 0x80 ? utf8Length(kept.substr(i)) : 0; n > 0) {
            out.append(kept.substr(i, n));
            i += n;
        } else {
            // Only one byte is consumed, so a whole character right after a broken byte is still
            // recognised.
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
            ++i;
        }
    }
    if (text.size() > kept.size()) {
        out += "...(";
        out += std::to_string(text.size() - kept.size());
        out += " bytes cut)";
    }
}

std::string LogSafe(std::string_view text) {
    std::string out;
    AppendLogSafe(out, text);
    return out;
}

}  // namespace utils
