/*
 * Turns the JSON text of a reel-set file into a configuration that spins can draw from.
 * ReadAxisConfig runs the whole chain: ReadReelFile loads the text, ParseConfig decodes it into a
 * Config, BuildAxisConfig derives the summed reel sets, and CheckAxisConfig decides whether the
 * result is usable. The check must follow the build, because it reads the column totals computed
 * there. The first fault ends the chain and travels back as text, each stage putting its own
 * context in front.
 */
#include "src/KZ4/config/reel_file.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <fstream>
#include <iterator>
#include <system_error>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include "src/KZ4/config/paytable.h"
#include "src/KZ4/config/shape.h"

namespace kz4::config {

namespace {

// Decoding of the file's values. Each reader returns "" or what is wrong; the field keeps what
// was read before the fault.
std::string readIntKey(std::string_view key, int64_t& out) {
    const auto* end = key.data() + key.size();
    auto [p, ec] = std::from_chars(key.data(), end, out);
    // The whole key must be consumed: "12a" stops at the "a" and is refused, as are an empty key,
    // "+1" and a number outside the 64-bit range.
    if (ec != std::errc() || p != end) {
        return "key \"" + std::string(key) + "\" is not a decimal integer";
    }
    return "";
}

std::string readInt(const rapidjson::Value& v, std::string_view what, int64_t& out) {
    // A number written with a fraction or exponent, such as 2.0, is held as a double and is
    // refused here, as is an integer above INT64_MAX.
    if (!v.IsInt64()) {
        return std::string(what) + " is not an integer";
    }
    out = v.GetInt64();
    return "";
}

std::string readColumns(const rapidjson::Value& v,
                        std::string_view what,
                        std::vector<std::vector<int64_t>>& out) {
    if (v.IsNull()) {
        return "";
    }
    if (!v.IsArray()) {
        return std::string(what) + " is not an array of columns";
    }
    // When a key occurs twice in the file, the later array replaces the earlier one instead of
    // adding columns to it.
    out.clear();
    for (const auto& col : v.GetArray()) {
        std::vector<int64_t>& dst = out.emplace_back();
        if (col.IsNull()) {
            // A null column stays as an empty one, so the columns after it keep their index;
            // CheckAxisConfig refuses it if it is among the first five.
            continue;
        }
        if (!col.IsArray()) {
            return std::string(what) + " holds a column that is not an array";
        }
        for (const auto& x : col.GetArray()) {
            int64_t n = 0;
            if (auto err = readInt(x, what, n); !err.empty()) {
                return err;
            }
            dst.push_back(n);
        }
    }
    return "";
}

std::string readTable(const rapidjson::Value& v, std::string_view what, WeightTable& out) {
    if (v.IsNull()) {
        return "";
    }
    if (!v.IsObject()) {
        return std::string(what) + " is not an object";
    }
    for (const auto& m : v.GetObject()) {
        int64_t key = 0;
        int64_t weight = 0;
        std::string_view name(m.name.GetString(), m.name.GetStringLength());
        if (auto err = readIntKey(name, key); !err.empty()) {
            return std::string(what) + ": " + err;
        }
        if (auto err = readInt(m.value, what, weight); !err.empty()) {
            return err;
        }
        // A repeated key keeps its last weight. The table is not cleared first, so a second object
        // under the same name merges into the first.
        out[key] = weight;
    }
    return "";
}

std::string decode(const rapidjson::Value& doc, Config& cfg) {
    if (doc.IsNull()) {
        // A null document gives a default Config, which decodes without a fault but fails
        // CheckAxisConfig for lack of columns.
        return "";
    }
    if (!doc.IsObject()) {
        return "the file does not hold a JSON object";
    }
    // Keys match exactly; any other key is ignored.
    for (const auto& m : doc.GetObject()) {
        const std::string_view key(m.name.GetString(), m.name.GetStringLength());
        const rapidjson::Value& v = m.value;
        std::string err;
        if (key == "reel") {
            err = readColumns(v, key, cfg.Reel);
        } else if (key == "reelWeight") {
            err = readColumns(v, key, cfg.ReelWeight);
        } else if (key.starts_with("reelFreeWeight") && key.size() == 15 && key[14] >= '1' &&
                   key[14] < '1' + Choices) {
            // The digit picks the array slot: "reelFreeWeight3" has 15 characters, and '3' - '1'
            // gives index 2. The exact length test refuses longer names such as
            // "reelFreeWeight12".
            err = readColumns(v, key, cfg.ReelFreeWeight[key[14] - '1']);
        } else if (key.starts_with("reelFree") && key.size() == 9 && key[8] >= '1' &&
                   key[8] < '1' + Choices) {
            err = readColumns(v, key, cfg.ReelFree[key[8] - '1']);
        } else if (key == "freeGameSpinCount") {
            if (v.IsObject()) {
                for (const auto& e : v.GetObject()) {
                    int64_t n = 0;
                    if (err = readInt(e.value, key, n); !err.empty()) {
                        break;
                    }
                    // The name is stored as text and is not required to be a number, unlike the
                    // choices of freeGameMulPro.
                    cfg.FreeGameSpinCount[std::string(e.name.GetString(),
                                                      e.name.GetStringLength())] = n;
                }
            } else if (!v.IsNull()) {
                err = "freeGameSpinCount is not an object";
            }
        } else if (key == "freeGameMulPro") {
            if (v.IsObject()) {
                for (const auto& e : v.GetObject()) {
                    int64_t choice = 0;
                    const std::string_view name(e.name.GetString(), e.name.GetStringLength());
                    if (err = readIntKey(name, choice); !err.empty()) {
                        err.insert(0, "freeGameMulPro: ");
                        break;
                    }
                    // Indexing creates the choice's table before its value is read, so a null
                    // value leaves an empty table; CheckAxisConfig refuses that for choices 1 to
                    // 5.
                    if (err = readTable(e.value, "freeGameMulPro", cfg.FreeGameMulPro[choice]);
                        !err.empty()) {
                        break;
                    }
                }
            } else if (!v.IsNull()) {
                err = "freeGameMulPro is not an object";
            }
        } else if (key == "fuMulPro") {
            err = readTable(v, key, cfg.FuMulPro);
        } else if (key == "Weight") {
            if (!v.IsNull()) {
                // A null or absent Weight leaves the field at 0, which CheckAxisConfig refuses.
                err = readInt(v, key, cfg.Weight);
            }
        }
        if (!err.empty()) {
            return err;
        }
    }
    return "";
}

// The __extension__ marker keeps pedantic builds from warning about the non-standard 128-bit
// types, which hold win products too large for 64 bits.
__extension__ using Uint128 = unsigned __int128;
__extension__ using Int128 = __int128;

std::optional<int64_t> tableSum(const WeightTable& table) {
    int64_t sum = 0;
    for (const auto& [key, w] : table) {
        if (__builtin_add_overflow(sum, w, &sum)) {
            return std::nullopt;
        }
    }
    return sum;
}

// The magnitude of the largest key of the table, 0 for an empty one.
Uint128 largestKey(const WeightTable& table) {
    Uint128 most = 0;
    for (const auto& [key, w] : table) {
        // Negating in unsigned arithmetic keeps INT64_MIN's magnitude.
        const auto mag =
            key < 0 ? static_cast<Uint128>(-static_cast<Int128>(key)) : static_cast<Uint128>(key);
        // Weights are ignored, so a key counts even if its weight is 0. A key of -8 counts as 8,
        // because a negative factor can overflow too.
        most = std::max(most, mag);
    }
    return most;
}

}  // namespace

std::filesystem::path ConfigDir() {
    std::error_code ec;
    std::filesystem::path wd = std::filesystem::current_path(ec);
    // An unreadable working directory leaves the path relative.
    return (ec ? std::filesystem::path() : wd) / "../../config/kz4";
}

utils::Result<Config> ParseConfig(std::string_view text) {
    rapidjson::Document doc;
    // Parsing stops after the first complete JSON value, so text following it is ignored rather
    // than reported as a fault.
    doc.Parse<rapidjson::kParseStopWhenDoneFlag>(text.data(), text.size());
    if (doc.HasParseError()) {
        return utils::Fail(std::string(rapidjson::GetParseError_En(doc.GetParseError())) +
                           " at offset " + std::to_string(doc.GetErrorOffset()));
    }
    Config cfg;
    if (std::string err = decode(doc, cfg); !err.empty()) {
        return utils::Fail(std::move(err));
    }
    return cfg;
}

utils::Result<Config> ReadReelFile(const std::filesystem::path& path) {
    const std::string name = path.lexically_normal().string();
    std::ifstream in(name, std::ios::binary);
    if (!in) {
        return utils::Fail("Error opening file: open " + name + ": " +
                           std::generic_category().message(errno));
    }
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration. The file is read in binary mode, so parse error offsets count its actual bytes.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    utils::Result<Config> cfg = ParseConfig(text);
    if (!cfg) {
        return utils::Fail("Error decoding JSON: " + cfg.Error());
    }
    return cfg;
}

AxisConfig BuildAxisConfig(const Config& cfg) {
    AxisConfig ac;
    ac.Reels.reserve(SetsPerConfig);
    // The base set must go in first, so that the set of choice k lands at index k. newAxisWeight
    // also computes the AllWeight totals that CheckAxisConfig reads.
    ac.Reels.push_back(newAxisWeight(cfg.Reel, cfg.ReelWeight, Rows));
    for (size_t k = 0; k < static_cast<size_t>(Choices); ++k) {
        ac.Reels.push_back(newAxisWeight(cfg.ReelFree[k], cfg.ReelFreeWeight[k], Rows));
    }
    ac.FreeGameSpinCount = cfg.FreeGameSpinCount;
    ac.FreeGameMulPro = cfg.FreeGameMulPro;
    ac.FuMulPro = cfg.FuMulPro;
    ac.Weight = cfg.Weight;
    return ac;
}

std::string CheckAxisConfig(const AxisConfig& cfg) {
    // The names follow the order in which BuildAxisConfig pushes the sets, since index s selects
    // both the set and its name in a message.
    const char* const setNames[] = {"reel",      "reelFree1", "reelFree2",
                                    "reelFree3", "reelFree4", "reelFree5"};
    static_assert(std::size(setNames) == SetsPerConfig);
    if (cfg.Reels.size() != SetsPerConfig) {
        return "no configuration";
    }
    for (size_t s = 0; s < cfg.Reels.size(); ++s) {
        const AxisWeight& aw = cfg.Reels[s];
        // This comes before the column loop because the loop indexes both vectors up to Columns -
        // 1. AllWeight needs no test of its own: newAxisWeight gives it one entry per weight
        // column.
        if (aw.Reel.size() < Columns || aw.ReelWeight.size() < Columns) {
            return std::string(setNames[s]) + " has fewer than five columns";
        }
        for (size_t c = 0; c < Columns; ++c) {
            // Randmon wraps around the strip by taking a remainder by its length, so an empty
            // strip could show no symbols.
            if (aw.Reel[c].empty()) {
                return std::string(setNames[s]) + " column " + std::to_string(c) +
                       " has no symbols";
            }
            for (int64_t w : aw.ReelWeight[c]) {
                // A negative weight would make the running sums fall, and the binary search in
                // StopPosition needs them in ascending order.
                if (w < 0) {
                    return std::string(setNames[s]) + " column " + std::to_string(c) +
                           " has a negative weight";
                }
            }
            // The sum is worked out again because newAxisWeight stores INT64_MAX for an
            // overflowing column, which would pass the test for a total below 1.
            if (!CheckedSum(aw.ReelWeight[c])) {
                return std::string(setNames[s]) + " column " + std::to_string(c) +
                       " has weights summing past the 64-bit range";
            }
            // Draws lie in [0, AllWeight[c]), so a total of 0 leaves nothing to draw. An empty
            // weight column sums to 0 and is refused here.
            if (aw.AllWeight[c] < 1) {
                return std::string(setNames[s]) + " column " + std::to_string(c) +
                       " has weights summing below 1";
            }
        }
    }
    if (cfg.Weight < 1) {
        return "Weight is below 1";
    }
    for (int64_t choice = 1; choice <= Choices; ++choice) {
        auto it = cfg.FreeGameMulPro.find(choice);
        bool positive = false;
        if (it != cfg.FreeGameMulPro.end()) {
            for (auto [mul, w] : it->second) {
                // The loop goes on after a positive weight is found, so that a negative one
                // elsewhere in the table is still refused.
                positive = positive || w > 0;
                if (w < 0) {
                    return "freeGameMulPro " + std::to_string(choice) + " has a negative weight";
                }
            }
        }
        // A missing table, an empty one and one holding only zeros all end here: {2: 0, 3: 0}
        // offers no multiplier to draw.
        if (!positive) {
            return "freeGameMulPro has no positive weight for choice " + std::to_string(choice);
        }
    }
    bool fuPositive = false;
    for (auto [mul, w] : cfg.FuMulPro) {
        fuPositive = fuPositive || w > 0;
        if (w < 0) {
            return "fuMulPro has a negative weight";
        }
    }
    if (!fuPositive) {
        return "fuMulPro has no positive weight";
    }
    // Weighted draws sum their tables, and a screen's win is counted in 64-bit pay units: the
    // ways wins, plus the fu prize (its key times BaseBet), times the wild multiplier.
    if (!tableSum(cfg.FuMulPro)) {
        return "fuMulPro has weights summing past the 64-bit range";
    }
    // Starting at 1 means the product below is never smaller than the win without a multiplier.
    Uint128 mostMul = 1;
    // Every table in the map is covered, including those for choices outside 1 to 5, which the
    // loop above does not visit.
    for (const auto& [choice, table] : cfg.FreeGameMulPro) {
        if (!tableSum(table)) {
            return "freeGameMulPro " + std::to_string(choice) +
                   " has weights summing past the 64-bit range";
        }
        mostMul = std::max(mostMul, largestKey(table));
    }
    constexpr auto limit = static_cast<Uint128>(INT64_MAX);
    // The key is already 128 bits wide when multiplied: a largest key of 100 gives 100 * 30 = 3000
    // pay units, and even 2^63 * 30 fits. MostWaysPay is then added, as one screen can pay both.
    const Uint128 plain = largestKey(cfg.FuMulPro) * static_cast<unsigned>(BaseBet) +
                          static_cast<Uint128>(MostWaysPay());
    if (plain > limit) {
        return "fuMulPro has a prize whose win passes the 64-bit range";
    }
    // Both factors are below 2^64 here, so the product cannot wrap.
    if (plain * mostMul > limit) {
        return "freeGameMulPro has a multiplier whose win passes the 64-bit range";
    }
    return "";
}

utils::Result<AxisConfig> ReadAxisConfig(const std::filesystem::path& path) {
    const std::string name = path.lexically_normal().string();
    utils::Result<Config> raw = ReadReelFile(name);
    // The result must be tested before it is dereferenced below. An unopened file and undecodable
    // text both arrive here, with the reader's own words kept after the prefix.
    if (!raw) {
        return utils::Fail("reel set file " + name + " cannot serve a spin: " + raw.Error());
    }
    AxisConfig cfg = BuildAxisConfig(*raw);
    // A configuration is returned only once this check gives "", so callers get either a checked
    // configuration or a reason.
    if (std::string why = CheckAxisConfig(cfg); !why.empty()) {
        return utils::Fail("reel set file " + name + " cannot serve a spin: " + why);
    }
    return cfg;
}

}  // namespace kz4::config
