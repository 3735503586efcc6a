// Player records in a shared store: the fields of a record as the store's text, the load under the
// record's lock and the compare-and-set save.

#include <atomic>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "lib/game/logic/internal.h"
#include "lib/game/logic/slot_registry.h"
#include "lib/qel-server-core/core/flog/flog.h"

namespace game::logic {

namespace {

namespace gdbo = game::dbo;

// Set by a save on this thread that lost the race to another server; read and cleared by
// TakeSaveConflict.
thread_local bool saveConflicted = false;

// The first uid the store hands out is this plus one, as in memory.
constexpr int64_t uidBase = 100000;

// The shortest text that reads back as v, without exponent, so a person reading the store sees
// 100000 and 99998.5.
std::string number(double v) {
    char buf[400];  // the longest finite double written out in full
    auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
    return {buf, end};
}

// Appends one field's text to an image: its length, then its bytes.
void addToImage(std::string& image, std::string_view value) {
    const auto n = static_cast<uint32_t>(value.size());
    image.append(reinterpret_cast<const char*>(&n), sizeof(n));
    image.append(value);
}

template <class T>
bool parse(std::string_view text, T& out) {
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc() && ptr == end && !text.empty();
}

}  // namespace

bool TakeSaveConflict() {
    return std::exchange(saveConflicted, false);
}

int64_t Registry::NextUid() {
    State& s = *state_;
    if (s.store == nullptr) {
        return s.lastUid.fetch_add(1) + 1;
    }
    const int64_t n = s.store->Next("uid");
    return n > 0 ? uidBase + n : 0;
}

store::Fields encodeFields(Slot& rec) {
    store::Fields out;
    out.reserve(23);
    eachField(rec, [&out](auto& f) {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, gdbo::DboString>) {
            out.emplace_back(std::string(gdbo::Key(f)), std::string(gdbo::Get(f)));
        } else if constexpr (std::is_same_v<F, gdbo::DboFloat>) {
            out.emplace_back(std::string(gdbo::Key(f)), number(gdbo::Get(f)));
        } else {
            out.emplace_back(std::string(gdbo::Key(f)), std::to_string(gdbo::Get(f)));
        }
    });
    out.emplace_back(std::string(AttachedField),
                     rec.EncodeAttached != nullptr ? rec.EncodeAttached(rec) : rec.AttachedStored);
    return out;
}

utils::Status decodeFields(Slot& rec, const store::Fields& stored) {
    std::unordered_map<std::string_view, std::string_view> byName;
    byName.reserve(stored.size());
    for (const auto& [name, value] : stored) {
        byName.emplace(name, value);
    }
    int64_t version = 0;
    const auto v = byName.find(store::RedisStore::VersionField);
    if (v == byName.end() || !parse(v->second, version) || version < 1) {
        return utils::Fail("no version");
    }
    std::string fault;
    std::string image;
    eachField(rec, [&](auto& f) {
        if (!fault.empty()) {
            return;
        }
        using F = std::decay_t<decltype(f)>;
        const std::string_view name = gdbo::Key(f);
        const auto found = byName.find(name);
        if (found == byName.end()) {
            fault = "no field " + std::string(name);
            return;
        }
        addToImage(image, found->second);
        if constexpr (std::is_same_v<F, gdbo::DboString>) {
            gdbo::Set(f, found->second);
        } else if constexpr (std::is_same_v<F, gdbo::DboFloat>) {
            double x = 0;
            if (!parse(found->second, x)) {
                fault = "field " + std::string(name) + " is not a number";
                return;
            }
            f.v = x;  // stored as saved: already rounded
        } else {
            int64_t x = 0;
            if (!parse(found->second, x)) {
                fault = "field " + std::string(name) + " is not an integer";
                return;
            }
            f.v = x;
        }
    });
    if (!fault.empty()) {
        return utils::Fail(fault);
    }
    const auto attached = byName.find(AttachedField);
    rec.AttachedStored = attached != byName.end() ? std::string(attached->second) : std::string();
    if (attached != byName.end()) {
        addToImage(image, attached->second);
        rec.StoredImage = std::move(image);
    } else {
        rec.StoredImage.clear();  // written by a version without it: send every field
    }
    rec.dbo.version = version;
    return {};
}

bool savedAfterAll(store::RedisStore& s, const Slot& rec, const store::Fields& sent) {
    store::Fetched now = s.Fetch(rec.dbo.GameType, rec.dbo.Uid);
    if (now.Result != store::Outcome::Ok) {
        return false;
    }
    std::unordered_map<std::string_view, std::string_view> stored;
    for (const auto& [name, value] : now.Values) {
        stored.emplace(name, value);
    }
    const auto version = stored.find(store::RedisStore::VersionField);
    if (version == stored.end() || version->second != std::to_string(rec.dbo.version + 1)) {
        return false;
    }
    for (const auto& [name, value] : sent) {
        const auto it = stored.find(name);
        if (it == stored.end() || it->second != value) {
            return false;
        }
    }
    return true;
}

std::string saveToStore(store::RedisStore& s, Slot& rec, int64_t liveLimit) {
    store::Fields fields = encodeFields(rec);
    std::string image;
    for (const auto& field : fields) {
        addToImage(image, field.second);
    }
    if (!rec.StoredImage.empty() && image == rec.StoredImage) {
        return {};  // nothing changed since the record was loaded or saved
    }
    // Only what changed goes to the store: the images hold the fields in the same order.
    store::Fields changed;
    if (rec.StoredImage.empty()) {
        changed = fields;
    } else {
        const std::string_view old = rec.StoredImage;
        size_t at = 0;
        for (const auto& field : fields) {
            uint32_t n = 0;
            if (at + sizeof(n) <= old.size()) {
                std::memcpy(&n, old.data() + at, sizeof(n));
            }
            if (at + sizeof(n) + n > old.size() || old.substr(at + sizeof(n), n) != field.second) {
                changed.push_back(field);
            }
            at += sizeof(n) + n;
        }
    }
    store::Outcome outcome =
        s.Save(rec.dbo.GameType, rec.dbo.Uid, rec.dbo.version, changed, liveLimit);
    // A save whose reply was lost (a time-out) may have been stored all the same: the record then
    // holds exactly what was sent, at the next version. Ask once, so that a booked spin is not
    // reported as refused.
    if (outcome == store::Outcome::Fault && savedAfterAll(s, rec, changed)) {
        outcome = store::Outcome::Ok;
    }
    switch (outcome) {
        case store::Outcome::Ok:
            ++rec.dbo.version;
            rec.AttachedStored = std::move(fields.back().second);
            rec.StoredImage = std::move(image);
            return {};
        case store::Outcome::Conflict:
            saveConflicted = true;
            return "store conflict";
        case store::Outcome::Full:
            return std::string(SaveRefusedFull);
        default:
            return "store fault";
    }
}

bool loadFromStore(store::RedisStore& s, Slot& rec, bool trackLive) {
    // What a layer above attached is read again from what was loaded, when it next asks.
    rec.AttachedBy = nullptr;
    rec.Attached.reset();
    rec.EncodeAttached = nullptr;
    store::Fetched got = s.Fetch(rec.dbo.GameType, rec.dbo.Uid, trackLive);
    switch (got.Result) {
        case store::Outcome::Ok:
            if (utils::Status decoded = decodeFields(rec, got.Values); !decoded) {
                // Never replaced by a fresh record: the stored one may be worth more than the
                // request.
                core::flog::Log.Errorf("stored record does not decode: %v: %v",
                                       s.Key(rec.dbo.GameType, rec.dbo.Uid), decoded.Error());
                return false;
            }
            return true;
        case store::Outcome::Missing:
            initFields(rec);
            rec.AttachedStored.clear();
            rec.StoredImage.clear();
            rec.dbo.version = 0;
            return true;
        default:
            return false;
    }
}

}  // namespace game::logic
