#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace game::dbo {

using TextMap = std::unordered_map<std::string, std::string>;

// The four maps of a persistent data object.
struct DboMaps {
    TextMap data;   // user values as read; consulted by GetUserData
    TextMap set;    // user values written; filled by SetUserData
    TextMap gdata;  // game-logic values as read; consulted by GetGLData
    TextMap gset;   // game-logic values written; filled by SetGLData
};

// The data object of one player record: whose values the fields hold, plus the maps and version
// of a persistent object. In this system nothing loads or saves player data, so the maps stay
// empty and are allocated only on a first write; the version stays 0. Not safe for concurrent
// writers; the owning record's lock protects it.
struct Dbo {
    std::string GameType;
    std::string Uid;
    std::unique_ptr<DboMaps> maps;  // null until a first write
    int64_t version = 0;
};

// A field's key text and group. Fields point at their key, so a FieldKey must have static
// storage duration (define it as a namespace-scope constexpr). Keeping key and group behind one
// pointer, and no pointer back to the data object (the record that holds a field holds its data
// object too), keeps every field at two words; a live player record holds 22 of them.
struct FieldKey {
    const char* Name = "";
    bool IsGL = false;  // true: game-logic group (gdata/gset); false: user group (data/set)
};

// A 64-bit integer field. Not safe for concurrent writers.
struct DboInt {
    const FieldKey* k = nullptr;
    int64_t v = 0;
};

// A 64-bit float field; every Set and Add stores the value rounded to nine decimal places.
struct DboFloat {
    const FieldKey* k = nullptr;
    double v = 0;
};

// A text field. Most texts of a record stay empty for its whole life, so an empty value holds no
// memory at all (null v); a non-empty one is a single heap block: its length (size_t) followed by
// its bytes. Read it with Get, which gives a view of the bytes.
struct DboString {
    const FieldKey* k = nullptr;
    std::unique_ptr<char[]> v;
};

static_assert(sizeof(DboInt) == 16 && sizeof(DboFloat) == 16 && sizeof(DboString) == 16,
              "a field is its key pointer and its value");

// Field builders: a new field of d with the given key and initial value (stored as given, a
// float is not rounded). key must outlive the field (static storage).
DboInt NewInt(Dbo& d, const FieldKey& key, int64_t v);
DboFloat NewFloat(Dbo& d, const FieldKey& key, double v);
DboString NewString(Dbo& d, const FieldKey& key, std::string_view v);

// The value under key in data (GetUserData) or gdata (GetGLData); empty text when absent.
std::string GetUserData(const Dbo& d, std::string_view key);
std::string GetGLData(const Dbo& d, std::string_view key);

// Stores value under key in set (SetUserData) or gset (SetGLData); the Get side never sees it.
void SetUserData(Dbo& d, std::string_view key, std::string_view value);
void SetGLData(Dbo& d, std::string_view key, std::string_view value);

// The data object's version: 0 in this system.
int64_t GetVersion(const Dbo& d);

// The field's key text ("" for a field never created).
template <class F>
std::string_view Key(const F& f) {
    return f.k != nullptr ? f.k->Name : "";
}

// Whether the field belongs to the game-logic group.
template <class F>
bool IsGL(const F& f) {
    return f.k != nullptr && f.k->IsGL;
}

// Current values. GetNewest returns the same; the brand text is accepted and not used.
int64_t Get(const DboInt& f);
int64_t GetNewest(const DboInt& f, std::string_view brand);
double Get(const DboFloat& f);
double GetNewest(const DboFloat& f);
// The text views stay valid until the field is next set.
std::string_view Get(const DboString& f);
std::string_view GetNewest(const DboString& f, std::string_view brand);

// Store nv when it differs from the current value. The float form first rounds nv to nine
// decimal places (halves away from zero) and stores the rounded value when it differs from the
// current one or either is not a number.
void Set(DboInt& f, int64_t nv);
void Set(DboFloat& f, double nv);
void Set(DboString& f, std::string_view nv);

// Set of the current value plus amount (the float sum is therefore rounded). The integer sum
// wraps around on overflow instead of being undefined.
void Add(DboInt& f, int64_t amount);
void Add(DboFloat& f, double amount);

}  // namespace game::dbo
