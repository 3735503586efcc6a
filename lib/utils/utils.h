#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace utils {

// Writes v in base 32 with the digits 0-9a-v, no leading zeros ("0" for 0).
std::string FormatBase32(uint64_t v);

// uid followed by the current Unix time in whole milliseconds, in base 32.
std::string GenOrderID(std::string_view uid);

// The same at a given millisecond count (the clock-free core of GenOrderID).
std::string GenOrderIDAt(std::string_view uid, int64_t unixMillis);

// Current Unix time in whole milliseconds (nanosecond clock reading divided by 1e6).
int64_t NowUnixMillis();

// input rounded to `decimals` places, halves away from zero.
double RoundFloat(double input, int decimals);

// v rounded to nine decimal places, halves away from zero: every money amount passes through it.
double ParseFloat64(double v);

// The request's header collection: names as received, in order; several values per name allowed.
struct Header {
    std::vector<std::pair<std::string, std::string>> Fields;
};

// The first value of the named header, matched without regard to case; empty when absent.
std::string HeaderValue(const Header& header, std::string_view name);

// Longest uid or gt header a request may carry. Every request naming an unknown uid creates a
// record keyed by both, so their length bounds what one request can make the server keep.
inline constexpr size_t MaxIdentityBytes = 64;

// Header "uid"; empty, as when absent, when it or the gt header is longer than MaxIdentityBytes,
// so such a request is refused like one without a uid.
std::string GetUid(const Header& header);
std::string GetGameType(const Header& header);  // header "gt"
std::string GetToken(const Header& header);     // header "token"

// The text form of a fault: the exception's message, or a fixed text for unknown kinds.
std::string FaultText(const std::exception_ptr& fault);

// How much of one request value (a path, a header value) a log line copies.
inline constexpr size_t LoggedValueBytes = 256;

// Appends text to out as a log line may carry it from a request: `"` and `\` escaped with a
// backslash, control bytes and bytes that are not UTF-8 as \xHH, and at most LoggedValueBytes
// of the text, a longer one cut and marked "...(N bytes cut)".
void AppendLogSafe(std::string& out, std::string_view text);

// AppendLogSafe into a fresh text.
std::string LogSafe(std::string_view text);

// Runs execFunc; a fault escaping it is logged ("执行异常" + its text), the call stack goes to
// standard error, and catchFunc (when set) receives the fault.
void TryCatch(const std::function<void()>& execFunc,
              const std::function<void(std::exception_ptr)>& catchFunc);

// The alert hook: given the server name, a ready-made alert text and a number; does nothing here.
void DingLogCatch(std::string_view service, std::string_view message, int64_t t);

}  // namespace utils
