/*
 * Implements the typed fields of a player record and the text maps beside them. Changes to a field
 * go through Set, which leaves an equal value alone, and both Add forms build on it. The map
 * functions share lookup and store, which receive the map to use as a member pointer.
 */
#include "lib/game/dbo/dbo.h"

#include <cstring>
#include <string>

#include "lib/utils/utils.h"

namespace game::dbo {

namespace {

// Packs the length and the bytes into one block, so "abc" takes sizeof(size_t) + 3 bytes. The
// stored length allows zero bytes inside the text, and no terminator is added. Empty text gives
// null, which Get turns back into an empty view.
std::unique_ptr<char[]> newText(std::string_view text) {
    if (text.empty()) {
        return nullptr;
    }
    const size_t size = text.size();
    auto block = std::make_unique_for_overwrite<char[]>(sizeof(size) + size);
    std::memcpy(block.get(), &size, sizeof(size));
    std::memcpy(block.get() + sizeof(size), text.data(), size);
    return block;
}

// Returns a copy, and a missing key is not inserted.
std::string lookup(const Dbo& d, TextMap DboMaps::*which, std::string_view key) {
    if (!d.maps) {
        return {};
    }
    const TextMap& m = (*d.maps).*which;
    auto it = m.find(std::string(key));
    return it == m.end() ? std::string() : it->second;
}

void store(Dbo& d, TextMap DboMaps::*which, std::string_view key, std::string_view value) {
    if (!d.maps) {
        d.maps = std::make_unique<DboMaps>();
    }
    ((*d.maps).*which)[std::string(key)] = std::string(value);
}

}  // namespace

DboInt NewInt(Dbo& /*d*/, const FieldKey& key, int64_t v) {
    return DboInt{.k = &key, .v = v};
}

DboFloat NewFloat(Dbo& /*d*/, const FieldKey& key, double v) {
    return DboFloat{.k = &key, .v = v};
}

DboString NewString(Dbo& /*d*/, const FieldKey& key, std::string_view v) {
    return DboString{.k = &key, .v = newText(v)};
}

std::string GetUserData(const Dbo& d, std::string_view key) {
    return lookup(d, &DboMaps::data, key);
}

std::string GetGLData(const Dbo& d, std::string_view key) {
    return lookup(d, &DboMaps::gdata, key);
}

void SetUserData(Dbo& d, std::string_view key, std::string_view value) {
    store(d, &DboMaps::set, key, value);
}

void SetGLData(Dbo& d, std::string_view key, std::string_view value) {
    store(d, &DboMaps::gset, key, value);
}

int64_t GetVersion(const Dbo& d) {
    return d.version;
}

int64_t Get(const DboInt& f) {
    return f.v;
}

int64_t GetNewest(const DboInt& f, std::string_view /*brand*/) {
    return f.v;
}

double Get(const DboFloat& f) {
    return f.v;
}

double GetNewest(const DboFloat& f) {
    return f.v;
}

std::string_view Get(const DboString& f) {
    if (!f.v) {
        return {};
    }
    size_t size = 0;
    // memcpy reads the length without treating the char block as a size_t object.
    std::memcpy(&size, f.v.get(), sizeof(size));
    return {f.v.get() + sizeof(size), size};
}

std::string_view GetNewest(const DboString& f, std::string_view /*brand*/) {
    return Get(f);
}

void Set(DboInt& f, int64_t nv) {
    if (f.v != nv) {
        f.v = nv;
    }
}

void Set(DboFloat& f, double nv) {
    // Every stored amount carries at most nine decimals, so sums of many small wins and stakes
    // do not drift. `!=` is also true when either side is NaN, which then stores the new value.
    double rounded = utils::ParseFloat64(nv);
    if (f.v != rounded) {
        f.v = rounded;
    }
}

void Set(DboString& f, std::string_view nv) {
    if (Get(f) != nv) {
        // newText copies nv before the assignment frees the old block, so nv may be a view into
        // this same field.
        f.v = newText(nv);
    }
}

void Add(DboInt& f, int64_t amount) {
    // Unsigned addition wraps by definition, whereas signed overflow would be undefined.
    Set(f, static_cast<int64_t>(static_cast<uint64_t>(f.v) + static_cast<uint64_t>(amount)));
}

void Add(DboFloat& f, double amount) {
    Set(f, f.v + amount);
}

}  // namespace game::dbo
