#pragma once

#include <concepts>
#include <cstdint>
#include <exception>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "lib/qel-server-core/core/core_conf/core_conf.h"

namespace core::flog {

enum class Level : int8_t { Debug, Info, Warn, Error, DPanic, Panic, Fatal };

// The level a configuration text names: the seven names in any letter case; "" is Info; any
// other text is Debug.
Level getLogLevel(std::string_view level);

// "DEBUG", "INFO", "WARN", "ERROR", "DPANIC", "PANIC", "FATAL".
std::string_view LevelName(Level level);

// One value handed to a log call, in the form the formatter needs.
struct Arg {
    enum class Kind : uint8_t { Text, Int, Uint, Float, Bool, Other };
    Kind K = Kind::Text;
    std::string_view Text;  // Text and Other (Other's default text form lives in Owned)
    int64_t Int = 0;
    uint64_t Uint = 0;
    double Float = 0;
    bool Bool = false;
    std::string Owned;
};

template <class T>
Arg MakeArg(const T& v) {
    Arg a;
    using D = std::decay_t<T>;
    if constexpr (std::is_same_v<D, bool>) {
        a.K = Arg::Kind::Bool;
        a.Bool = v;
    } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
        a.K = Arg::Kind::Int;
        a.Int = v;
    } else if constexpr (std::is_integral_v<D>) {
        a.K = Arg::Kind::Uint;
        a.Uint = v;
    } else if constexpr (std::is_floating_point_v<D>) {
        a.K = Arg::Kind::Float;
        a.Float = static_cast<double>(v);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        a.K = Arg::Kind::Text;
        if constexpr (std::is_pointer_v<T>) {  // NOLINT(bugprone-branch-clone): differ per T
            a.Text = v != nullptr ? std::string_view(v) : std::string_view("<nil>");
        } else {
            a.Text = std::string_view(v);
        }
    } else if constexpr (std::is_base_of_v<std::exception, D>) {
        a.K = Arg::Kind::Other;
        a.Owned = v.what();
    } else {
        static_assert(sizeof(D) == 0, "unsupported log argument type");
    }
    return a;
}

// printf-style expansion: %s text, %d integer, %f fixed with six decimals, %v and %+v the default
// text form, %% a percent sign. A template without values is returned unchanged.
std::string SprintfArgs(std::string_view format, std::span<const Arg> args);

// The list kind: default text forms joined, with a space only between two neighbouring values of
// which neither is a text.
std::string SprintArgs(std::span<const Arg> args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
    if constexpr (sizeof...(A) == 0) {
        return std::string(format);
    } else {
        const Arg list[] = {MakeArg(args)...};
        return SprintfArgs(format, list);
    }
}

template <class... A>
std::string Sprint(const A&... args) {
    const Arg list[] = {MakeArg(args)...};
    return SprintArgs(list);
}

// A format text or first list value together with the source position of the logging call.
struct FormatAt {
    std::string_view Text;
    std::source_location Loc;

    // Laid out by hand: clang-format 14 breaks requires clauses.
    // clang-format off
    template <class S>
        requires std::convertible_to<const S&, std::string_view>
    FormatAt(const S& text,  // NOLINT(google-explicit-constructor): call sites pass literals
             std::source_location loc = std::source_location::current())
        : Text(text), Loc(loc) {}

    // clang-format on
};

// The process logger. Every method may be called from any task once InitLoggerWithConfig has
// returned; each entry goes to every output whose level admits it.
struct SugaredLogger {
    // Whether any output writes entries of this level.
    bool Enabled(Level level) const;

    // Formats nothing: writes one finished message with the caller's position. Like every call
    // here, subject to the sampling of repeated entries (the message is the key).
    void Write(Level level, const std::source_location& loc, std::string_view message) const;

    template <class... A>
    void Debugf(FormatAt f, const A&... args) const {
        logf(Level::Debug, f, args...);
    }

    template <class... A>
    void Infof(FormatAt f, const A&... args) const {
        logf(Level::Info, f, args...);
    }

    template <class... A>
    void Warnf(FormatAt f, const A&... args) const {
        logf(Level::Warn, f, args...);
    }

    template <class... A>
    void Errorf(FormatAt f, const A&... args) const {
        logf(Level::Error, f, args...);
    }

    // The list kind; the first value is always a text here.
    template <class... A>
    void Warn(FormatAt first, const A&... rest) const {
        logList(Level::Warn, first, rest...);
    }

    template <class... A>
    void Error(FormatAt first, const A&... rest) const {
        logList(Level::Error, first, rest...);
    }

private:
    // Whether an entry of this level, call site and template (or finished message) is written:
    // some output takes the level and the sampling lets it through. Counts a sampled-out entry
    // for every output that takes the level.
    bool admit(Level level, const std::source_location& loc, std::string_view key) const;

    void writeAdmitted(Level level,
                       const std::source_location& loc,
                       std::string_view message) const;

    // The template is the sampling key, so entries that differ only in their values (a user id)
    // count as one message, and a dropped entry is never formatted.
    template <class... A>
    void logf(Level level, const FormatAt& f, const A&... args) const {
        if (!admit(level, f.Loc, f.Text)) {
            return;
        }
        writeAdmitted(level, f.Loc, Sprintf(f.Text, args...));
    }

    template <class... A>
    void logList(Level level, const FormatAt& first, const A&... rest) const {
        if (!admit(level, first.Loc, first.Text)) {
            return;
        }
        writeAdmitted(level, first.Loc, Sprint(first.Text, rest...));
    }
};

// The formatting logger every part of the system logs through.
extern SugaredLogger Log;

// Builds the outputs from the configuration (console always; rotating file and Kafka when
// enabled), makes them current, then logs the working directory at info level. Throws
// std::runtime_error("connect kafka failed: <reason>\n") when no Kafka broker answers; the
// logger in place before then stays.
void InitLoggerWithConfig(const core::core_conf::LogConfig& cfg);

// The outputs, for their counters.
enum class Output : int8_t { Console, File, Kafka };

// How many entries the sampling of repeated entries kept from the output (of those whose level
// it takes) since the logger was built; 0 for an output that does not exist.
int64_t DroppedLines(Output output);

// How many lines an output could not write (each reported on standard error) since the process
// started; for Kafka, lines the client refused or did not deliver.
int64_t FailedLines(Output output);

// Writes text, whole lines, where the request lines go: the console output's file when
// Logger.Stdout names one, else standard output. It shares that output's lock with the console
// output, so request lines and log lines never interleave within a line. Returns the reason when
// the write failed, else "".
std::string WriteRequestLines(std::string_view text);

// For a stopping process: writes the pending reports of dropped entries, then closes the file and
// Kafka outputs (each line was written whole; none is buffered). Later entries go to the console
// only.
void Close();

// The id of the task that is logging: the connection's id on request tasks.
int64_t goId();

// Sets the calling thread's task id (each connection thread sets its connection's id).
void SetGoId(int64_t id);

}  // namespace core::flog
