/*
 * Reads JSON text straight into a caller's record or screen, without building a document tree.
 * UnmarshalJSON gives a Handler its one target, and parse runs RapidJSON's reader over the text,
 * calling the handler for each token. Key remembers which field comes next, the value events store
 * into it, and the start and end events push and pop a small stack of contexts that decides what
 * is allowed. A handler method that returns false stops the reader, and its message comes back
 * with the offset. An empty string means success.
 */
#include "src/KZ4/json/unmarshal.h"

#include <array>
#include <charconv>
#include <cstddef>
#include <string>
#include <system_error>

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

namespace kz4::json {

namespace {

// One id for each key of both objects. Unknown marks a key whose value is read past and dropped.
enum class Field : uint8_t {
    Unknown,
    // CustomData
    Tw,
    Sstw,
    Fsci,
    Fsmi,
    SpinImage,
    ScatterNum,
    TotalWin,
    Idx,
    // ImagesItem
    Cards,
    WinGold,
    TumbleWinGold,
    FreeGold,
    FreeSpins,
    GainedFreeSpins,
    WonFreeSpins,
    WinCards,
    Mul,
    FinalMul,
    TotalWinGold,
    IsScatter,
    IsFree,
    IsFu,
};

struct KeyName {
    std::string_view Name;
    Field F;
};

// Each object has its own table, so a screen's key met at the record's level, such as "mul", is
// Unknown there. The field getters rely on this: a record field is pending only while custom is
// set.
constexpr std::array<KeyName, 8> customKeys = {{
    {"tw", Field::Tw},
    {"sstw", Field::Sstw},
    {"fsci", Field::Fsci},
    {"fsmi", Field::Fsmi},
    {"spinImage", Field::SpinImage},
    {"scatterNum", Field::ScatterNum},
    {"totalWin", Field::TotalWin},
    {"Idx", Field::Idx},
}};

constexpr std::array<KeyName, 14> itemKeys = {{
    {"cards", Field::Cards},
    {"winGold", Field::WinGold},
    {"tumbleWinGold", Field::TumbleWinGold},
    {"freeGold", Field::FreeGold},
    {"freeSpins", Field::FreeSpins},
    {"gainedFreeSpins", Field::GainedFreeSpins},
    {"wonFreeSpins", Field::WonFreeSpins},
    {"winCards", Field::WinCards},
    {"mul", Field::Mul},
    {"finalMul", Field::FinalMul},
    {"totalWinGold", Field::TotalWinGold},
    {"isScatter", Field::IsScatter},
    {"isFree", Field::IsFree},
    {"isFu", Field::IsFu},
}};

template <size_t N>
Field lookup(const std::array<KeyName, N>& keys, std::string_view key) {
    // The match is exact, including case: "Idx" is known and "idx" is not.
    for (const KeyName& k : keys) {
        if (k.Name == key) {
            return k.F;
        }
    }
    return Field::Unknown;
}

// The key of a known field, for error texts (an unknown key never causes an error).
std::string_view fieldName(Field f) {
    for (const KeyName& k : customKeys) {
        if (k.F == f) {
            return k.Name;
        }
    }
    for (const KeyName& k : itemKeys) {
        if (k.F == f) {
            return k.Name;
        }
    }
    return "?";
}

// Where the handler stands: the kind of value whose members or elements come next.
enum class Ctx : uint8_t { Root, Custom, Item, SpinList, Grid, Ints, Skip };

// Fills the target in place while RapidJSON reports tokens, so a fault leaves everything read
// before it in the record. Objects nest at most Custom > SpinList > Item > Grid > Ints; anything
// under an unknown key is skipped by counting brackets, so the handler needs no deep stack.
struct Handler {
    // Exactly one of these two is set by UnmarshalJSON before parsing; the other stays null.
    CustomData* custom = nullptr;    // set when reading a record
    ImagesItem* rootItem = nullptr;  // set when reading one screen

    // The deepest chain is the five known levels, and Skip sits only on a record or a screen, so
    // eight slots hold every case and push needs no check.
    std::array<Ctx, 8> stack{};
    size_t depth = 0;  // stack[depth - 1] is current; 0 means Root
    // Brackets still open inside the skipped value; it has a meaning only while Skip is current.
    size_t skipDepth = 0;
    // Set by Key. After a nested value closes it may still name an inner field, but in an object
    // the next value always follows a new Key.
    Field pending = Field::Unknown;

    // Each pointer is set when its value opens and is used only until that value closes. Adding a
    // later element may move the vector's storage, but the pointer is set again before its next
    // use.
    ImagesItem* item = nullptr;
    std::vector<std::optional<ImagesItem>>* spinList = nullptr;
    std::vector<IntList>* grid = nullptr;
    std::vector<int64_t>* ints = nullptr;

    std::string err;

    // RapidJSON's reader recurses once per nesting level; a skipped value nested deeper than any
    // record could hold is refused before it can exhaust the stack.
    static constexpr size_t maxSkipDepth = 256;

    // The outermost skipped bracket counts as level 1 when Skip is pushed, so 256 levels pass and
    // the 257th is refused.
    bool skipDeeper() {
        if (++skipDepth > maxSkipDepth) {
            return fail("value nested more than " + std::to_string(maxSkipDepth) + " levels deep");
        }
        return true;
    }

    Ctx ctx() const {
        return depth == 0 ? Ctx::Root : stack[depth - 1];
    }

    void push(Ctx c) {
        stack[depth++] = c;
    }

    void pop() {
        --depth;
    }

    // Returning false makes RapidJSON stop with its termination code, by which parse knows to
    // report err.
    bool fail(std::string text) {
        err = std::move(text);
        return false;
    }

    // Words the message by where the value stood: for {"tw":"x"} it is key "tw": unexpected
    // string, to which parse adds the offset.
    bool wrongKind(std::string_view got) {
        Ctx c = ctx();
        if (c == Ctx::Root) {
            return fail("expected a JSON object, got " + std::string(got));
        }
        if (c == Ctx::Custom || c == Ctx::Item) {
            return fail("key \"" + std::string(fieldName(pending)) + "\": unexpected " +
                        std::string(got));
        }
        return fail("unexpected " + std::string(got) + " in a list");
    }

    // Null means that the pending field is not a real, so the caller tries another kind or reports
    // the mismatch. The target object is touched only once a case has matched.
    double* realField() {
        switch (pending) {
            case Field::Tw:
                return &custom->Tw;
            case Field::Sstw:
                return &custom->Sstw;
            case Field::TotalWin:
                return &custom->TotalWin;
            case Field::WinGold:
                return &item->WinGold;
            case Field::TumbleWinGold:
                return &item->TumbleWinGold;
            case Field::FreeGold:
                return &item->FreeGold;
            case Field::TotalWinGold:
                return &item->TotalWinGold;
            default:
                return nullptr;
        }
    }

    int64_t* intField() {
        switch (pending) {
            case Field::Fsci:
                return &custom->Fsci;
            case Field::Fsmi:
                return &custom->Fsmi;
            case Field::ScatterNum:
                return &custom->ScatterNum;
            case Field::Idx:
                return &custom->Idx;
            case Field::FreeSpins:
                return &item->FreeSpins;
            case Field::GainedFreeSpins:
                return &item->GainedFreeSpins;
            case Field::Mul:
                return &item->Mul;
            case Field::FinalMul:
                return &item->FinalMul;
            default:
                return nullptr;
        }
    }

    bool* boolField() {
        switch (pending) {
            case Field::WonFreeSpins:
                return &item->WonFreeSpins;
            case Field::IsScatter:
                return &item->IsScatter;
            case Field::IsFree:
                return &item->IsFree;
            case Field::IsFu:
                return &item->IsFu;
            default:
                return nullptr;
        }
    }

    bool inObject() const {
        Ctx c = ctx();
        return c == Ctx::Custom || c == Ctx::Item;
    }

    bool parseInt(std::string_view text, int64_t& out) {
        // The scan stops at the first character that is no digit: for 12.5 it ends at the point,
        // short of the end of the text, and the second check refuses the number.
        auto res = std::from_chars(text.data(), text.data() + text.size(), out);
        if (res.ec == std::errc::result_out_of_range) {
            return fail("number " + std::string(text) + " is out of the 64-bit integer range");
        }
        // Kept on purpose: an integer field refuses a fraction or an exponent (1.0, 1e2) instead
        // of truncating it; the writers never produce such text for an integer.
        if (res.ec != std::errc() || res.ptr != text.data() + text.size()) {
            return fail("number " + std::string(text) + " is not an integer");
        }
        return true;
    }

    // A list inside a record behaves like any other member: "spinImage":null leaves a list the
    // target already had. Only inside a list does null add an absent entry.
    bool Null() {
        switch (ctx()) {
            case Ctx::SpinList:
                spinList->emplace_back();
                return true;
            case Ctx::Grid:
                grid->emplace_back();
                return true;
            case Ctx::Ints:
                return wrongKind("null");
            default:
                // Root: the record stays as it was. A member whose value is null keeps its field.
                return true;
        }
    }

    bool Bool(bool b) {
        Ctx c = ctx();
        if (c == Ctx::Skip) {
            return true;
        }
        if (inObject()) {
            // A plain value under an unknown key is dropped at once; only objects and arrays need
            // the Skip context.
            if (pending == Field::Unknown) {
                return true;
            }
            if (bool* f = boolField()) {
                *f = b;
                return true;
            }
        }
        return wrongKind("boolean");
    }

    bool RawNumber(const char* str, rapidjson::SizeType len, bool /*copy*/) {
        std::string_view text(str, len);
        Ctx c = ctx();
        if (c == Ctx::Skip) {
            return true;
        }
        // Lists hold whole numbers only, so 1.5 in a card column fails the read.
        if (c == Ctx::Ints) {
            int64_t v = 0;
            if (!parseInt(text, v)) {
                return false;
            }
            ints->push_back(v);
            return true;
        }
        if (inObject()) {
            if (pending == Field::Unknown) {
                return true;
            }
            // A real field takes whole numbers too, so 120 is read as 120.0, matching how the
            // writers shorten whole amounts.
            if (double* f = realField()) {
                // Read into a local first, so a number out of range, such as 1e400, leaves the
                // field as it was.
                double v = 0;
                auto res = std::from_chars(text.data(), text.data() + text.size(), v);
                if (res.ec != std::errc() || res.ptr != text.data() + text.size()) {
                    return fail("number " + std::string(text) + " does not fit a 64-bit real");
                }
                *f = v;
                return true;
            }
            if (int64_t* f = intField()) {
                return parseInt(text, *f);
            }
        }
        return wrongKind("number");
    }

    // Numbers arrive through RawNumber (kParseNumbersAsStringsFlag); these are never called.
    bool Int(int) {
        return fail("unexpected number event");
    }

    bool Uint(unsigned) {
        return fail("unexpected number event");
    }

    bool Int64(int64_t) {
        return fail("unexpected number event");
    }

    bool Uint64(uint64_t) {
        return fail("unexpected number event");
    }

    bool Double(double) {
        return fail("unexpected number event");
    }

    // No known field holds text, so a string is accepted only where it is being dropped.
    bool String(const char*, rapidjson::SizeType, bool) {
        if (ctx() == Ctx::Skip || (inObject() && pending == Field::Unknown)) {
            return true;
        }
        return wrongKind("string");
    }

    // A repeated key is not refused: a later number or boolean overwrites the earlier one, and a
    // later list replaces it whole.
    bool Key(const char* str, rapidjson::SizeType len, bool /*copy*/) {
        std::string_view key(str, len);
        switch (ctx()) {
            case Ctx::Custom:
                pending = lookup(customKeys, key);
                return true;
            case Ctx::Item:
                pending = lookup(itemKeys, key);
                return true;
            default:
                return true;  // inside a skipped value
        }
    }

    bool StartObject() {
        switch (ctx()) {
            case Ctx::Root:
                // Fields that the text does not mention keep the values the target came with.
                if (custom != nullptr) {
                    push(Ctx::Custom);
                } else {
                    item = rootItem;
                    push(Ctx::Item);
                }
                return true;
            case Ctx::Skip:
                return skipDeeper();
            case Ctx::SpinList:
                // Each screen is read into a new element, which is in the list from its start.
                item = &spinList->emplace_back().emplace();
                push(Ctx::Item);
                return true;
            case Ctx::Custom:
            case Ctx::Item:
                if (pending == Field::Unknown) {
                    skipDepth = 1;
                    push(Ctx::Skip);
                    return true;
                }
                return wrongKind("object");
            default:
                return wrongKind("object");
        }
    }

    bool EndObject(rapidjson::SizeType) {
        return endValue();
    }

    bool StartArray() {
        switch (ctx()) {
            case Ctx::Skip:
                return skipDeeper();
            case Ctx::Custom:
                if (pending == Field::SpinImage) {
                    // emplace discards a list already there, so the entries read never mix with
                    // old ones.
                    spinList = &custom->SpinImage.emplace();
                    push(Ctx::SpinList);
                    return true;
                }
                break;
            case Ctx::Item:
                if (pending == Field::Cards || pending == Field::WinCards) {
                    Grid& g = pending == Field::Cards ? item->Cards : item->WinCards;
                    grid = &g.emplace();
                    push(Ctx::Grid);
                    return true;
                }
                break;
            case Ctx::Grid:
                ints = &grid->emplace_back().emplace();
                push(Ctx::Ints);
                return true;
            default:
                return wrongKind("array");
        }
        // Reached only from a record or a screen, when the key is not one of its list fields.
        if (pending == Field::Unknown) {
            skipDepth = 1;
            push(Ctx::Skip);
            return true;
        }
        return wrongKind("array");
    }

    bool EndArray(rapidjson::SizeType) {
        return endValue();
    }

    bool endValue() {
        // For an unknown key with {"a":[1]} the count goes 1, 2, then 1 at the bracket and 0 at
        // the brace, and only then is Skip popped. Outside Skip the count is not touched.
        if (ctx() == Ctx::Skip && --skipDepth > 0) {
            return true;
        }
        pop();
        return true;
    }
};

// Numbers come as raw text so that integers keep all 64 bits and 1 can be told from 1.0. Stopping
// after the first value leaves the check of the remaining text to parse.
constexpr unsigned parseFlags =
    rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseNumbersAsStringsFlag;

std::string parse(std::string_view text, Handler& h) {
    // One reader per thread keeps its token stack allocated between calls.
    thread_local rapidjson::Reader reader;
    // The stream is bounded by the size, so the text needs no terminating zero.
    rapidjson::MemoryStream stream(text.data(), text.size());
    rapidjson::ParseResult res = reader.Parse<parseFlags>(stream, h);
    if (res.IsError()) {
        // Termination with a message is the handler's refusal; other codes are faults in the JSON
        // itself, including empty text.
        if (res.Code() == rapidjson::kParseErrorTermination && !h.err.empty()) {
            return h.err + " (offset " + std::to_string(res.Offset()) + ")";
        }
        return std::string("invalid JSON at offset ") + std::to_string(res.Offset()) + ": " +
               rapidjson::GetParseError_En(res.Code());
    }
    // Only white space may follow: for "{} x" the scan starts at offset 2 and reports offset 3.
    for (size_t i = stream.Tell(); i < text.size(); ++i) {
        char c = text[i];
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
            return "invalid JSON at offset " + std::to_string(i) + ": text after the value";
        }
    }
    return {};
}

}  // namespace

// The text null succeeds and changes nothing. For a result that depends on the text alone, pass a
// default record.
std::string UnmarshalJSON(std::string_view text, CustomData& into) {
    Handler h;
    h.custom = &into;
    return parse(text, h);
}

std::string UnmarshalJSON(std::string_view text, ImagesItem& into) {
    Handler h;
    h.rootItem = &into;
    return parse(text, h);
}

}  // namespace kz4::json
