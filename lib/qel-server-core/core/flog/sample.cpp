// Sampling of repeated entries: a client that makes the server log the same fault on every request
// must not be able to fill the disk or swamp a log broker.

#include <functional>

#include <fmt/format.h>

#include "lib/qel-server-core/core/flog/internal.h"

namespace core::flog {

namespace {

uint64_t keyOf(Level level, const std::source_location& loc, std::string_view text) {
    // The file name's address stands for the file: every call site of one translation unit shares
    // it, and a second address for the same file only splits that file's keys in two.
    uint64_t h = std::hash<std::string_view>{}(text);
    h ^= reinterpret_cast<uintptr_t>(loc.file_name()) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= (static_cast<uint64_t>(loc.line()) << 8 | static_cast<uint64_t>(level)) +
         0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
}

}  // namespace

bool Sampler::Admit(Level level,
                    const std::source_location& loc,
                    std::string_view text,
                    int64_t now) {
    const uint64_t key = keyOf(level, loc, text);
    Shard& shard = shards[key % shards.size()];
    std::lock_guard lock(shard.Mu);
    auto [it, fresh] = shard.Entries.try_emplace(key);
    Entry& e = it->second;
    if (fresh) {
        e.Lvl = level;
        e.File = loc.file_name();
        e.Line = static_cast<int>(loc.line());
        e.Function = loc.function_name();
        e.Text = std::string(text);
        e.Second = now;
    } else if (e.Second != now) {
        e.Pending += e.Dropped;
        e.Second = now;
        e.Written = 0;
        e.Dropped = 0;
    }
    if (e.Written < burst) {
        ++e.Written;
        return true;
    }
    ++e.Dropped;
    return false;
}

std::vector<Sampler::Report> Sampler::Expire(int64_t now) {
    std::vector<Report> out;
    for (Shard& shard : shards) {
        std::lock_guard lock(shard.Mu);
        for (auto it = shard.Entries.begin(); it != shard.Entries.end();) {
            Entry& e = it->second;
            const bool ended = e.Second < now;
            const int64_t dropped = e.Pending + (ended ? e.Dropped : 0);
            if (dropped > 0) {
                out.push_back(Report{e.Lvl, e.File, e.Line, e.Function, e.Text, dropped});
            }
            if (ended) {
                it = shard.Entries.erase(it);
                continue;
            }
            e.Pending = 0;
            ++it;
        }
    }
    return out;
}

std::string droppedText(std::string_view text, int64_t dropped) {
    // A template may end in a line feed; the report stays on one line.
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return fmt::format("{} … {} similar entries dropped", text, dropped);
}

}  // namespace core::flog
