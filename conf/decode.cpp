/*
 * Fills the configuration records from a parsed YAML tree, using one table of named fields per
 * record type. Decode starts decodeRecord at the root; for each key it finds the matching table
 * row, whose closure either descends into a nested record or calls the decodeValue overload for
 * the member's type. Those overloads ask classify what a scalar reads as and convert from there. A
 * dotted path travels down with the calls, so that a fault can name its key. Faults leave as
 * exceptions, with the fields decoded before them already written. The tables are built on first
 * use and then just read.
 */
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

#include "conf/conf.h"

namespace conf {

namespace {

// What a scalar reads as: a plain scalar by its text (YAML's core schema, so "1" is a number and
// "true" a boolean), a quoted or tagged one always as text.
enum class ScalarKind { Null, Bool, Int, Float, Text };

// yaml-cpp tags an untagged plain scalar "?" and a quoted one "!". An explicit tag such as !!str
// therefore also makes the value text.
bool isPlain(const YAML::Node& n) {
    return n.Tag() == "?" || n.Tag().empty();
}

// Accepts an optional sign, then decimal digits or 0x and hexadecimal digits, and the whole text
// must be used up: "-0x10" is -16, "010" is 10, "12a" is refused. On failure out keeps its value.
// Reading an unsigned magnitude also refuses a second sign.
bool parseInt(std::string_view s, int64_t& out) {
    if (s.empty()) {
        return false;
    }
    std::string_view digits = s;
    bool neg = false;
    if (digits.front() == '+' || digits.front() == '-') {
        neg = digits.front() == '-';
        digits.remove_prefix(1);
    }
    int base = 10;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits.remove_prefix(2);
    }
    if (digits.empty()) {
        return false;
    }
    uint64_t mag = 0;
    auto res = std::from_chars(digits.data(), digits.data() + digits.size(), mag, base);
    if (res.ec != std::errc() || res.ptr != digits.data() + digits.size()) {
        return false;
    }
    if (neg) {
        // The negative side reaches one further than the positive: 9223372036854775808 is accepted
        // with a minus sign and refused without.
        if (mag > static_cast<uint64_t>(INT64_MAX) + 1) {
            return false;
        }
        // Negating in unsigned arithmetic avoids the signed overflow that the lowest value would
        // cause.
        out = static_cast<int64_t>(0 - mag);
    } else {
        if (mag > static_cast<uint64_t>(INT64_MAX)) {
            return false;
        }
        out = static_cast<int64_t>(mag);
    }
    return true;
}

// from_chars does not accept a leading plus, so it is removed first. It does accept the words inf
// and nan, so callers converting to an integer must check for them; YAML's ".inf" is not matched
// and stays text.
bool parseFloat(std::string_view s, double& out) {
    if (s.empty()) {
        return false;
    }
    std::string_view body = s;
    if (body.front() == '+') {
        body.remove_prefix(1);
    }
    auto res = std::from_chars(body.data(), body.data() + body.size(), out);
    return res.ec == std::errc() && res.ptr == body.data() + body.size();
}

bool isYamlTrue(std::string_view s) {
    return s == "true" || s == "True" || s == "TRUE";
}

bool isYamlFalse(std::string_view s) {
    return s == "false" || s == "False" || s == "FALSE";
}

// The order of the tests decides the result. Quoted text leaves before any word or number is
// looked at, so "true" in quotes stays text. Int comes before Float because "12" would parse as
// both; an integer too large for 64 bits falls through to Float.
ScalarKind classify(const YAML::Node& n) {
    if (!n.IsDefined() || n.IsNull()) {
        return ScalarKind::Null;
    }
    if (!isPlain(n)) {
        return ScalarKind::Text;
    }
    const std::string& s = n.Scalar();
    if (s == "~" || s == "null" || s == "Null" || s == "NULL") {
        return ScalarKind::Null;
    }
    if (isYamlTrue(s) || isYamlFalse(s)) {
        return ScalarKind::Bool;
    }
    int64_t i = 0;
    if (parseInt(s, i)) {
        return ScalarKind::Int;
    }
    double f = 0;
    if (parseFloat(s, f)) {
        return ScalarKind::Float;
    }
    return ScalarKind::Text;
}

// Names a node's type for fault messages. Maps and sequences are handled first because classify
// knows scalars and would call them text.
std::string kindName(const YAML::Node& n) {
    if (n.IsMap()) {
        return "map";
    }
    if (n.IsSequence()) {
        return "slice";
    }
    switch (classify(n)) {
        case ScalarKind::Null:
            return "null";
        case ScalarKind::Bool:
            return "bool";
        case ScalarKind::Int:
            return "int";
        case ScalarKind::Float:
            return "float64";
        case ScalarKind::Text:
            return "string";
    }
    return "unknown";
}

// Declared noreturn, so code after a call may rely on the value being good. Callers of Decode
// expect this exception type.
[[noreturn]] void fail(const std::string& path, const std::string& what) {
    throw std::runtime_error("decoding config: '" + path + "' " + what);
}

// Gives the fewest digits that read back as the same number, without an exponent: 1.50 becomes
// "1.5" and 1e3 becomes "1000".
std::string shortestFloat(double v) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
    return std::string(buf, res.ptr);
}

// One weak conversion per field type; each names the key's path in its fault.
void decodeValue(const YAML::Node& n, std::string& out, const std::string& path) {
    if (n.IsMap() || n.IsSequence()) {
        fail(path, "expected type 'string', got unconvertible type '" + kindName(n) + "'");
    }
    switch (classify(n)) {
        case ScalarKind::Null:
            out.clear();
            return;
        case ScalarKind::Bool:
            // A plain true in a text field becomes "1", not "true"; quoting it in the file keeps
            // the word.
            out = isYamlTrue(n.Scalar()) ? "1" : "0";
            return;
        // The text is rebuilt from the number, so its spelling is lost: 007 gives "7" and 0x10
        // gives "16". Quote a value whose leading zeros matter.
        case ScalarKind::Int: {
            int64_t i = 0;
            parseInt(n.Scalar(), i);
            out = std::to_string(i);
            return;
        }
        case ScalarKind::Float: {
            double f = 0;
            parseFloat(n.Scalar(), f);
            out = shortestFloat(f);
            return;
        }
        case ScalarKind::Text:
            out = n.Scalar();
            return;
    }
}

void decodeValue(const YAML::Node& n, int64_t& out, const std::string& path) {
    if (n.IsMap() || n.IsSequence()) {
        fail(path, "expected type 'int64', got unconvertible type '" + kindName(n) + "'");
    }
    const std::string& s = n.Scalar();
    switch (classify(n)) {
        // A key written without a value sets the field to zero, replacing any default; a missing
        // key does not get here.
        case ScalarKind::Null:
            out = 0;
            return;
        case ScalarKind::Bool:
            out = isYamlTrue(s) ? 1 : 0;
            return;
        case ScalarKind::Int:
            parseInt(s, out);
            return;
        case ScalarKind::Float: {
            double f = 0;
            parseFloat(s, f);
            // The bound is 2^63, which a double holds exactly while INT64_MAX does not, so the
            // upper test excludes it and the lower one admits -2^63. Checking first matters
            // because converting an out-of-range double is undefined. Integers too large for
            // parseInt also end up here.
            if (!std::isfinite(f) || f >= 9.2233720368547758e18 || f < -9.2233720368547758e18) {
                fail(path, "cannot parse '" + s + "' as int: value out of range");
            }
            // The fraction is cut off towards zero: 1.9 gives 1 and -1.9 gives -1.
            out = static_cast<int64_t>(f);
            return;
        }
        // Text must be a whole integer: '12' gives 12 and empty text gives 0, but '1.5' is refused
        // although a plain 1.5 is accepted.
        case ScalarKind::Text: {
            if (s.empty()) {
                out = 0;
                return;
            }
            if (!parseInt(s, out)) {
                fail(path, "cannot parse '" + s + "' as int: invalid syntax");
            }
            return;
        }
    }
}

// Converts through 64 bits so that both widths follow the same rules, then refuses what does not
// fit instead of truncating it.
void decodeValue(const YAML::Node& n, int32_t& out, const std::string& path) {
    int64_t wide = 0;
    decodeValue(n, wide, path);
    if (wide < INT32_MIN || wide > INT32_MAX) {
        fail(path, "cannot parse '" + n.Scalar() + "' as int32: value out of range");
    }
    out = static_cast<int32_t>(wide);
}

void decodeValue(const YAML::Node& n, bool& out, const std::string& path) {
    if (n.IsMap() || n.IsSequence()) {
        fail(path, "expected type 'bool', got unconvertible type '" + kindName(n) + "'");
    }
    const std::string& s = n.Scalar();
    switch (classify(n)) {
        case ScalarKind::Null:
            out = false;
            return;
        case ScalarKind::Bool:
            out = isYamlTrue(s);
            return;
        case ScalarKind::Int: {
            int64_t i = 0;
            parseInt(s, i);
            out = i != 0;
            return;
        }
        case ScalarKind::Float: {
            double f = 0;
            parseFloat(s, f);
            out = f != 0;
            return;
        }
        // Just the listed words count here. A quoted '2' is refused although a plain 2 is true,
        // and so are "yes" and "on". A plain t or F is text to classify and is accepted here.
        case ScalarKind::Text: {
            static constexpr std::string_view yes[] = {"1", "t", "T", "TRUE", "true", "True"};
            static constexpr std::string_view no[] = {"0", "f", "F", "FALSE", "false", "False"};
            if (s.empty()) {
                out = false;
                return;
            }
            if (std::find(std::begin(yes), std::end(yes), s) != std::end(yes)) {
                out = true;
                return;
            }
            if (std::find(std::begin(no), std::end(no), s) != std::end(no)) {
                out = false;
                return;
            }
            fail(path, "cannot parse '" + s + "' as bool: invalid syntax");
        }
    }
}

void decodeValue(const YAML::Node& n, std::vector<std::string>& out, const std::string& path) {
    // The list is replaced, not extended, so a null or empty value leaves it empty.
    out.clear();
    if (n.IsMap()) {
        fail(path, "expected type '[]string', got unconvertible type 'map'");
    }
    if (n.IsSequence()) {
        for (size_t i = 0; i < n.size(); ++i) {
            std::string element;
            // Elements convert as text fields do, so a nested list or map fails, and the path
            // gains the index, as in KZ4.Server.CorsOrigins[1].
            decodeValue(n[i], element, path + "[" + std::to_string(i) + "]");
            out.push_back(std::move(element));
        }
        return;
    }
    ScalarKind kind = classify(n);
    if (kind == ScalarKind::Null) {
        return;
    }
    if (kind == ScalarKind::Text) {
        // Text where a list is expected is split at every comma; spaces stay in the elements.
        const std::string& s = n.Scalar();
        if (s.empty()) {
            return;
        }
        size_t start = 0;
        while (true) {
            size_t comma = s.find(',', start);
            // With no further comma the count is npos, which takes the rest. "a,b," gives "a", "b"
            // and an empty last element.
            out.push_back(s.substr(start, comma == std::string::npos ? comma : comma - start));
            if (comma == std::string::npos) {
                break;
            }
            start = comma + 1;
        }
        return;
    }
    // A plain number or boolean becomes a list of one, in its text form: 5 gives "5".
    std::string single;
    decodeValue(n, single, path);
    out.push_back(std::move(single));
}

// Each record's fields by name, so keys match whatever their case and a nested record decodes
// through its own table.
template <class R>
struct FieldSpec {
    // A view, so the characters must outlive the table; the string literals passed to field() do.
    std::string_view Name;
    std::function<void(const YAML::Node&, R&, const std::string&)> Decode;
};

// Declared ahead because the closures made by field() call it for nested records.
template <class R>
void decodeRecord(const YAML::Node& n, R& rec, const std::string& path);

// Makes the table row for one member, choosing the conversion at compile time from the member's
// type. A class other than string or a list of strings is taken as a nested record and needs its
// own specOf; another type needs a decodeValue overload declared above this point.
template <class R, class T>
FieldSpec<R> field(std::string_view name, T R::*member) {
    return {name, [member](const YAML::Node& n, R& rec, const std::string& path) {
                if constexpr (std::is_class_v<T> && !std::is_same_v<T, std::string> &&
                              !std::is_same_v<T, std::vector<std::string>>) {
                    decodeRecord(n, rec.*member, path);
                } else {
                    decodeValue(n, rec.*member, path);
                }
            }};
}

// The pointer is unused; its type selects the overload. A member without a row in its table is
// treated as an unknown key and silently keeps its value, so adding a member to a record means
// adding a row as well.
const std::vector<FieldSpec<core::core_conf::LogFileOptions>>& specOf(
    const core::core_conf::LogFileOptions*) {
    using R = core::core_conf::LogFileOptions;
    static const std::vector<FieldSpec<R>> fields = {
        field("Enable", &R::Enable),         field("Filename", &R::Filename),
        field("MaxSize", &R::MaxSize),       field("MaxAge", &R::MaxAge),
        field("MaxBackups", &R::MaxBackups), field("LocalTime", &R::LocalTime),
        field("Compress", &R::Compress),     field("Level", &R::Level),
    };
    return fields;
}

const std::vector<FieldSpec<core::core_conf::LogKafkaOptions>>& specOf(
    const core::core_conf::LogKafkaOptions*) {
    using R = core::core_conf::LogKafkaOptions;
    static const std::vector<FieldSpec<R>> fields = {
        field("Enable", &R::Enable), field("Topic", &R::Topic), field("Partition", &R::Partition),
        field("Addrs", &R::Addrs),   field("Level", &R::Level),
    };
    return fields;
}

const std::vector<FieldSpec<core::core_conf::LogConfig>>& specOf(
    const core::core_conf::LogConfig*) {
    using R = core::core_conf::LogConfig;
    static const std::vector<FieldSpec<R>> fields = {
        field("LogFileConfig", &R::LogFileConfig),
        field("LogKafkaConfig", &R::LogKafkaConfig),
        field("Stdout", &R::Stdout),
        field("Level", &R::Level),
        field("BurstPerSecond", &R::BurstPerSecond),
    };
    return fields;
}

const std::vector<FieldSpec<ServerSection>>& specOf(const ServerSection*) {
    static const std::vector<FieldSpec<ServerSection>> fields = {
        field("Listen", &ServerSection::Listen),
        field("Name", &ServerSection::Name),
        field("HeaderTimeoutMs", &ServerSection::HeaderTimeoutMs),
        field("BodyTimeoutMs", &ServerSection::BodyTimeoutMs),
        field("IdleTimeoutMs", &ServerSection::IdleTimeoutMs),
        field("MaxConnections", &ServerSection::MaxConnections),
        field("MaxPlayers", &ServerSection::MaxPlayers),
        field("LogPool", &ServerSection::LogPool),
        field("IoThreads", &ServerSection::IoThreads),
        field("ExpectedPlayers", &ServerSection::ExpectedPlayers),
        field("CorsOrigins", &ServerSection::CorsOrigins),
    };
    return fields;
}

const std::vector<FieldSpec<DevSection>>& specOf(const DevSection*) {
    static const std::vector<FieldSpec<DevSection>> fields = {
        field("Enable", &DevSection::Enable),
        field("AllowRemote", &DevSection::AllowRemote),
        field("Seed", &DevSection::Seed),
    };
    return fields;
}

const std::vector<FieldSpec<AdminSection>>& specOf(const AdminSection*) {
    static const std::vector<FieldSpec<AdminSection>> fields = {
        field("Listen", &AdminSection::Listen),
    };
    return fields;
}

// ReelSet keeps its built-in name when the key is missing, but a key with no value clears it to
// empty.
const std::vector<FieldSpec<GameSection>>& specOf(const GameSection*) {
    static const std::vector<FieldSpec<GameSection>> fields = {
        field("ReelSet", &GameSection::ReelSet),
        field("ReelSets", &GameSection::ReelSets),
    };
    return fields;
}

const std::vector<FieldSpec<StoreSection>>& specOf(const StoreSection*) {
    static const std::vector<FieldSpec<StoreSection>> fields = {
        field("Redis", &StoreSection::Redis),
        field("Prefix", &StoreSection::Prefix),
        field("TimeoutMs", &StoreSection::TimeoutMs),
        field("Connections", &StoreSection::Connections),
    };
    return fields;
}

const std::vector<FieldSpec<ServerConfig>>& specOf(const ServerConfig*) {
    static const std::vector<FieldSpec<ServerConfig>> fields = {
        field("Server", &ServerConfig::Server), field("Dev", &ServerConfig::Dev),
        field("Admin", &ServerConfig::Admin),   field("Game", &ServerConfig::Game),
        field("Store", &ServerConfig::Store),
    };
    return fields;
}

// TOVU is decoded as fully as KZ4, so a value there that cannot convert also stops the load.
const std::vector<FieldSpec<QELConfig>>& specOf(const QELConfig*) {
    static const std::vector<FieldSpec<QELConfig>> fields = {
        field("Sname", &QELConfig::Sname),
        field("Logger", &QELConfig::Logger),
        field("TOVU", &QELConfig::TOVU),
        field("KZ4", &QELConfig::KZ4),
    };
    return fields;
}

// The lengths must be compared first, since std::equal reads as many characters of b as a has. The
// casts are needed because tolower is undefined for negative char values. "maxplayers" matches
// MaxPlayers; "max_players" does not.
bool equalFold(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The specOf overloads must stay above this template: for the record types from core_conf, lookup
// by argument type does not search this namespace and would miss a later one.
template <class R>
void decodeRecord(const YAML::Node& n, R& rec, const std::string& path) {
    // A section with no value leaves its record untouched, defaults included, unlike a scalar
    // field, which null resets. An empty document therefore decodes to the defaults.
    if (!n.IsDefined() || n.IsNull()) {
        return;
    }
    if (!n.IsMap()) {
        if (n.IsScalar() && classify(n) == ScalarKind::Null) {
            return;
        }
        fail(path.empty() ? std::string("<root>") : path,
             "expected a map, got '" + kindName(n) + "'");
    }
    const auto& fields = specOf(static_cast<const R*>(nullptr));
    // The walk follows the document's keys, so unknown ones match no row and are passed over. Keys
    // differing just in case, such as Listen and listen, reach the same field and the later one
    // wins.
    for (const auto& kv : n) {
        const std::string key = kv.first.Scalar();
        for (const auto& f : fields) {
            if (equalFold(key, f.Name)) {
                // The path uses the table's spelling, not the file's: "kz4", "server",
                // "maxplayers" is reported as KZ4.Server.MaxPlayers.
                f.Decode(kv.second, rec,
                         path.empty() ? std::string(f.Name) : path + "." + std::string(f.Name));
                break;
            }
        }
    }
}

}  // namespace

// The target is not reset first, so missing keys keep what it held; pass a fresh record to get the
// defaults. After an exception it may be partly filled.
void Decode(const YAML::Node& root, QELConfig& target) {
    decodeRecord(root, target, "");
}

}  // namespace conf
