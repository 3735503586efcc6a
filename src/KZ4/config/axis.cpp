#include "src/KZ4/config/axis.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <random>
#include <stdexcept>
#include <system_error>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include "src/KZ4/method/config/config.h"

namespace kz4::config {

const std::unordered_map<std::string, std::vector<int64_t>> Score = {
    {"default", {5, 10, 50}},    {"number9", {5, 10, 100}},
    {"number10", {5, 15, 100}},  {"j", {10, 15, 100}},
    {"q", {10, 15, 100}},        {"k", {10, 20, 200}},
    {"a", {10, 30, 200}},        {"fu", {15, 35, 300}},
    {"tortoise", {20, 50, 300}}, {"carp", {30, 100, 800}},
    {"lion", {35, 100, 800}},    {"phoenix", {50, 100, 1000}},
    {"scatter", {5, 10, 50}},    {"special", {2, 5, 10, 15, 20, 50}},
};

const std::unordered_map<int64_t, int64_t> FreeGameSpinCount = {
    {1, 25}, {2, 20}, {3, 15}, {4, 13}, {5, 10},
};

std::vector<AxisConfig> AxisConfigs;

namespace {

// The file names loaded by Init, in order.
const char* const configNames[] = {"rtp_90.json"};

int64_t allWeight = 0;

// The process-wide generator of the weighted configuration draw: seeded unpredictably once, never
// reseeded; draws are serialised so any task may draw.
std::mutex configRandMu;

std::mt19937_64& configRand() {
    static std::mt19937_64 gen{std::random_device{}()};
    return gen;
}

int64_t drawConfig(int64_t bound) {
    std::lock_guard lock(configRandMu);
    return std::uniform_int_distribution<int64_t>(0, bound - 1)(configRand());
}

// Decoding of the file's values. Each reader returns "" or what is wrong; the field keeps what
// was read before the fault.
std::string readIntKey(std::string_view key, int64_t& out) {
    const auto* end = key.data() + key.size();
    auto [p, ec] = std::from_chars(key.data(), end, out);
    if (ec != std::errc() || p != end) {
        return "key \"" + std::string(key) + "\" is not a decimal integer";
    }
    return "";
}

std::string readInt(const rapidjson::Value& v, std::string_view what, int64_t& out) {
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
    out.clear();
    for (const auto& col : v.GetArray()) {
        std::vector<int64_t>& dst = out.emplace_back();
        if (col.IsNull()) {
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
        out[key] = weight;
    }
    return "";
}

std::string decode(const rapidjson::Value& doc, Config& cfg) {
    if (doc.IsNull()) {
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
                   key[14] <= '5') {
            err = readColumns(v, key, cfg.ReelFreeWeight[key[14] - '1']);
        } else if (key.starts_with("reelFree") && key.size() == 9 && key[8] >= '1' &&
                   key[8] <= '5') {
            err = readColumns(v, key, cfg.ReelFree[key[8] - '1']);
        } else if (key == "freeGameSpinCount") {
            if (v.IsObject()) {
                for (const auto& e : v.GetObject()) {
                    int64_t n = 0;
                    if (err = readInt(e.value, key, n); !err.empty()) {
                        break;
                    }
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
                err = readInt(v, key, cfg.Weight);
            }
        }
        if (!err.empty()) {
            return err;
        }
    }
    return "";
}

}  // namespace

int64_t FreeSpinsFor(int64_t choice) {
    auto it = FreeGameSpinCount.find(choice);
    return it == FreeGameSpinCount.end() ? 0 : it->second;
}

std::optional<int64_t> CheckedSum(const std::vector<int64_t>& weights) {
    int64_t sum = 0;
    for (int64_t w : weights) {
        if (__builtin_add_overflow(sum, w, &sum)) {
            return std::nullopt;
        }
    }
    return sum;
}

namespace {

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
        most = std::max(most, mag);
    }
    return most;
}

// Pay units of the ways wins of one window, at most: every symbol paying its highest row over
// the most ways a window has (three cells in each of five columns).
int64_t mostWaysPay() {
    namespace symbols = kz4::method::config;
    constexpr int64_t mostWays = int64_t{3} * 3 * 3 * 3 * 3;
    int64_t total = 0;
    for (int64_t id = symbols::MinCard; id <= symbols::MaxCard; ++id) {
        const auto name = symbols::SymbolName(id);
        auto it = Score.find(name ? std::string(*name) : "default");
        if (it == Score.end()) {
            continue;
        }
        int64_t pay = *std::max_element(it->second.begin(), it->second.end());
        if (id == symbols::ScatterCard) {
            pay *= symbols::ScatterFactor;
        }
        total += pay * mostWays;
    }
    return total;
}

}  // namespace

int64_t StopPosition(const AxisWeight& aw, size_t i, int64_t randin) {
    if (i >= aw.ReelWeight.size()) {
        return -1;
    }
    const std::vector<int64_t>& weights = aw.ReelWeight[i];
    if (i < aw.Running.size() && aw.Running[i].size() == weights.size() && !weights.empty()) {
        // The first position whose running weight exceeds randin; zero weights repeat a running
        // value and are passed over, as the walk below passes them.
        // The halving step is arithmetic rather than a branch: the draws are random, so a branch
        // would be mispredicted at every other step (and the compiler turns a ?: into one).
        const std::vector<int64_t>& running = aw.Running[i];
        const int64_t* base = running.data();
        size_t n = running.size();
        while (n > 1) {
            const size_t half = n / 2;
            base += half & (size_t{0} - static_cast<size_t>(base[half - 1] <= randin));
            n -= half;
        }
        const size_t stop = static_cast<size_t>(base - running.data()) + (*base <= randin ? 1 : 0);
        return stop == running.size() ? -1 : static_cast<int64_t>(stop);
    }
    int64_t w = 0;
    for (size_t j = 0; j < weights.size(); ++j) {
        w += weights[j];
        if (randin < w) {
            return static_cast<int64_t>(j);
        }
    }
    return -1;
}

std::vector<int64_t> Randmon(const AxisWeight& aw, size_t i, int64_t randin) {
    std::vector<int64_t> out;
    const int64_t j = StopPosition(aw, i, randin);
    if (j < 0 || i >= aw.Reel.size() || aw.Reel[i].empty()) {
        return out;
    }
    const std::vector<int64_t>& strip = aw.Reel[i];
    const size_t n = strip.size();
    out.reserve(static_cast<size_t>(aw.Col));
    for (int64_t m = 0; m < aw.Col; ++m) {
        out.push_back(strip[(static_cast<size_t>(j) + static_cast<size_t>(m)) % n]);
    }
    return out;
}

AxisWeight newAxisWeight(std::vector<std::vector<int64_t>> reel,
                         std::vector<std::vector<int64_t>> reelWeight,
                         int64_t col) {
    AxisWeight aw;
    aw.Reel = std::move(reel);
    aw.ReelWeight = std::move(reelWeight);
    aw.Col = col;
    aw.AllWeight.reserve(aw.ReelWeight.size());
    aw.Running.resize(aw.ReelWeight.size());
    for (size_t c = 0; c < aw.ReelWeight.size(); ++c) {
        const std::vector<int64_t>& column = aw.ReelWeight[c];
        // A sum past the 64-bit range is kept as the largest value; CheckAxisConfig refuses it.
        const std::optional<int64_t> sum = CheckedSum(column);
        aw.AllWeight.push_back(sum.value_or(INT64_MAX));
        const bool ordered =
            sum && std::none_of(column.begin(), column.end(), [](int64_t w) { return w < 0; });
        if (ordered) {
            std::vector<int64_t>& running = aw.Running[c];
            running.reserve(column.size());
            int64_t total = 0;
            for (int64_t w : column) {
                total += w;
                running.push_back(total);
            }
        }
    }
    return aw;
}

std::filesystem::path ConfigDir() {
    std::error_code ec;
    std::filesystem::path wd = std::filesystem::current_path(ec);
    // An unreadable working directory leaves the path relative.
    return (ec ? std::filesystem::path() : wd) / "../../config/kz4";
}

std::string ParseConfig(std::string_view text, Config& target) {
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseStopWhenDoneFlag>(text.data(), text.size());
    if (doc.HasParseError()) {
        return std::string(rapidjson::GetParseError_En(doc.GetParseError())) + " at offset " +
               std::to_string(doc.GetErrorOffset());
    }
    return decode(doc, target);
}

bool LoadConfigFile(const std::filesystem::path& path, Config& target) {
    const std::string name = path.lexically_normal().string();
    std::ifstream in(name, std::ios::binary);
    if (!in) {
        std::cout << "Error opening file: open " << name << ": "
                  << std::generic_category().message(errno) << std::endl;
        return false;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (const std::string err = ParseConfig(text, target); !err.empty()) {
        std::cout << "Error decoding JSON: " << err << std::endl;
        return false;
    }
    return true;
}

bool LoadConfig(std::string_view cfgName, Config& target) {
    return LoadConfigFile(ConfigDir() / cfgName, target);
}

AxisConfig BuildAxisConfig(const Config& cfg) {
    AxisConfig ac;
    ac.Reels.reserve(6);
    ac.Reels.push_back(newAxisWeight(cfg.Reel, cfg.ReelWeight, 3));
    for (int k = 0; k < 5; ++k) {
        ac.Reels.push_back(newAxisWeight(cfg.ReelFree[k], cfg.ReelFreeWeight[k], 3));
    }
    ac.FreeGameSpinCount = cfg.FreeGameSpinCount;
    ac.FreeGameMulPro = cfg.FreeGameMulPro;
    ac.FuMulPro = cfg.FuMulPro;
    ac.Weight = cfg.Weight;
    return ac;
}

std::string CheckAxisConfig(const AxisConfig& cfg) {
    const char* const setNames[] = {"reel",      "reelFree1", "reelFree2",
                                    "reelFree3", "reelFree4", "reelFree5"};
    if (cfg.Reels.size() != 6) {
        return "no configuration";
    }
    for (size_t s = 0; s < cfg.Reels.size(); ++s) {
        const AxisWeight& aw = cfg.Reels[s];
        if (aw.Reel.size() < 5 || aw.ReelWeight.size() < 5) {
            return std::string(setNames[s]) + " has fewer than five columns";
        }
        for (size_t c = 0; c < 5; ++c) {
            if (aw.Reel[c].empty()) {
                return std::string(setNames[s]) + " column " + std::to_string(c) +
                       " has no symbols";
            }
            for (int64_t w : aw.ReelWeight[c]) {
                if (w < 0) {
                    return std::string(setNames[s]) + " column " + std::to_string(c) +
                           " has a negative weight";
                }
            }
            if (!CheckedSum(aw.ReelWeight[c])) {
                return std::string(setNames[s]) + " column " + std::to_string(c) +
                       " has weights summing past the 64-bit range";
            }
            if (aw.AllWeight[c] < 1) {
                return std::string(setNames[s]) + " column " + std::to_string(c) +
                       " has weights summing below 1";
            }
        }
    }
    if (cfg.Weight < 1) {
        return "Weight is below 1";
    }
    for (int64_t choice = 1; choice <= 5; ++choice) {
        auto it = cfg.FreeGameMulPro.find(choice);
        bool positive = false;
        if (it != cfg.FreeGameMulPro.end()) {
            for (auto [mul, w] : it->second) {
                positive = positive || w > 0;
                if (w < 0) {
                    return "freeGameMulPro " + std::to_string(choice) + " has a negative weight";
                }
            }
        }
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
    Uint128 mostMul = 1;
    for (const auto& [choice, table] : cfg.FreeGameMulPro) {
        if (!tableSum(table)) {
            return "freeGameMulPro " + std::to_string(choice) +
                   " has weights summing past the 64-bit range";
        }
        mostMul = std::max(mostMul, largestKey(table));
    }
    constexpr auto limit = static_cast<Uint128>(INT64_MAX);
    const Uint128 plain = largestKey(cfg.FuMulPro) * static_cast<unsigned>(BaseBet) +
                          static_cast<Uint128>(mostWaysPay());
    if (plain > limit) {
        return "fuMulPro has a prize whose win passes the 64-bit range";
    }
    // Both factors are below 2^64 here, so the product cannot wrap.
    if (plain * mostMul > limit) {
        return "freeGameMulPro has a multiplier whose win passes the 64-bit range";
    }
    return "";
}

void SetAxisConfigs(std::vector<AxisConfig> configs) {
    AxisConfigs = std::move(configs);
    allWeight = 0;
    for (const AxisConfig& c : AxisConfigs) {
        if (__builtin_add_overflow(allWeight, c.Weight, &allWeight)) {
            throw std::runtime_error("the reel configurations' weights sum past the 64-bit range");
        }
    }
}

void Init() {
    std::vector<AxisConfig> configs;
    for (const char* name : configNames) {
        Config cfg;
        LoadConfig(name, cfg);
        AxisConfig ac = BuildAxisConfig(cfg);
        if (std::string why = CheckAxisConfig(ac); !why.empty()) {
            throw std::runtime_error("reel set file " +
                                     (ConfigDir() / name).lexically_normal().string() +
                                     " cannot serve a spin: " + why);
        }
        configs.push_back(std::move(ac));
    }
    SetAxisConfigs(std::move(configs));
}

int64_t PickConfigIndex(const std::vector<AxisConfig>& configs, int64_t randin) {
    int64_t w = 0;
    for (size_t i = 0; i < configs.size(); ++i) {
        w += configs[i].Weight;
        if (randin < w) {
            return static_cast<int64_t>(i);
        }
    }
    return 0;
}

std::pair<const AxisConfig*, int64_t> GetAxisConfig(int64_t idx) {
    if (AxisConfigs.empty()) {
        throw std::runtime_error("no reel configuration loaded");
    }
    if (idx == -1) {
        if (allWeight < 1) {
            return {&AxisConfigs[0], 0};
        }
        const int64_t i = PickConfigIndex(AxisConfigs, drawConfig(allWeight));
        return {&AxisConfigs[static_cast<size_t>(i)], i};
    }
    if (idx >= 0 && idx < static_cast<int64_t>(AxisConfigs.size())) {
        return {&AxisConfigs[static_cast<size_t>(idx)], idx};
    }
    return {&AxisConfigs[0], 0};
}

}  // namespace kz4::config
