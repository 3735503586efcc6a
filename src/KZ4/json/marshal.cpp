#include "src/KZ4/json/marshal.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>
#include <vector>

namespace kz4::json {

namespace {

// The writers put text through a pointer into room sized beforehand by the bound functions, which
// give at most how many bytes a value's text takes: a spin writes a few hundred numbers, and
// appending each to a string on its own was most of a spin's cost.

constexpr size_t intBound = 20;   // "-9223372036854775808"
constexpr size_t realBound = 32;  // "-1.7976931348623157e+308", or 0.0000 and 17 digits
constexpr size_t boolBound = 5;   // "false"
constexpr size_t nullBound = 4;   // "null"

template <size_t N>
char* put(char* p, const char (&text)[N]) {
    std::memcpy(p, text, N - 1);
    return p + N - 1;
}

char* writeInt(char* p, int64_t v) {
    // Symbol ids, positions and counts are mostly one digit.
    if (v >= 0 && v < 10) {
        *p = static_cast<char>('0' + v);
        return p + 1;
    }
    return std::to_chars(p, p + intBound, v).ptr;
}

char* writeBool(char* p, bool v) {
    return v ? put(p, "true") : put(p, "false");
}

char* writeReal(char* p, double v) {
    if (!std::isfinite(v)) {
        return put(p, "null");
    }
    // Whole amounts below the exponent form are written as integers: the same text the digit
    // rebuild below gives, found without it. Zero, the most common amount, keeps its sign.
    if (v == 0) {
        return std::signbit(v) ? put(p, "-0") : put(p, "0");
    }
    if (v > -1e6 && v < 1e6 && v == std::trunc(v)) {
        return writeInt(p, static_cast<int64_t>(v));
    }
    // The scientific form gives the shortest round-trip digits and the decimal exponent; the
    // plain form is rebuilt from those same digits so both forms carry identical digits.
    char sci[32];
    auto res = std::to_chars(sci, sci + sizeof(sci), v, std::chars_format::scientific);
    std::string_view text(sci, static_cast<size_t>(res.ptr - sci));
    size_t ePos = text.find('e');
    int exp = 0;
    std::from_chars(text.data() + ePos + 1 + (text[ePos + 1] == '+' ? 1 : 0),
                    text.data() + text.size(), exp);
    if (exp < -4 || exp >= 6) {
        std::memcpy(p, text.data(), text.size());
        return p + text.size();
    }
    std::string_view mantissa = text.substr(0, ePos);
    if (mantissa.front() == '-') {
        *p++ = '-';
        mantissa.remove_prefix(1);
    }
    char digits[24];
    size_t nDigits = 0;
    for (char c : mantissa) {
        if (c != '.') {
            digits[nDigits++] = c;
        }
    }
    if (exp < 0) {
        p = put(p, "0.");
        const auto zeros = static_cast<size_t>(-exp - 1);
        std::memset(p, '0', zeros);
        p += zeros;
        std::memcpy(p, digits, nDigits);
        return p + nDigits;
    }
    size_t intDigits = static_cast<size_t>(exp) + 1;
    if (nDigits <= intDigits) {
        std::memcpy(p, digits, nDigits);
        p += nDigits;
        std::memset(p, '0', intDigits - nDigits);
        return p + (intDigits - nDigits);
    }
    std::memcpy(p, digits, intDigits);
    p += intDigits;
    *p++ = '.';
    std::memcpy(p, digits + intDigits, nDigits - intDigits);
    return p + (nDigits - intDigits);
}

size_t intListBound(const IntList& list) {
    return list ? 2 + list->size() * (intBound + 1) : nullBound;
}

char* writeIntList(char* p, const IntList& list) {
    if (!list) {
        return put(p, "null");
    }
    *p++ = '[';
    bool first = true;
    for (int64_t v : *list) {
        if (!first) {
            *p++ = ',';
        }
        first = false;
        p = writeInt(p, v);
    }
    *p++ = ']';
    return p;
}

size_t gridBound(const Grid& grid) {
    if (!grid) {
        return nullBound;
    }
    size_t n = 2;
    for (const IntList& row : *grid) {
        n += intListBound(row) + 1;
    }
    return n;
}

char* writeGrid(char* p, const Grid& grid) {
    if (!grid) {
        return put(p, "null");
    }
    *p++ = '[';
    bool first = true;
    for (const IntList& row : *grid) {
        if (!first) {
            *p++ = ',';
        }
        first = false;
        p = writeIntList(p, row);
    }
    *p++ = ']';
    return p;
}

// The item's keys and punctuation take less than this; its numbers and lists are added.
constexpr size_t itemFixedBound = 256;

size_t itemBound(const ImagesItem& item) {
    return itemFixedBound + 5 * realBound + 4 * intBound + 4 * boolBound + gridBound(item.Cards) +
           gridBound(item.WinCards);
}

char* writeItem(char* p, const ImagesItem& item) {
    p = put(p, "{\"cards\":");
    p = writeGrid(p, item.Cards);
    p = put(p, ",\"winGold\":");
    p = writeReal(p, item.WinGold);
    p = put(p, ",\"tumbleWinGold\":");
    p = writeReal(p, item.TumbleWinGold);
    p = put(p, ",\"freeGold\":");
    p = writeReal(p, item.FreeGold);
    p = put(p, ",\"freeSpins\":");
    p = writeInt(p, item.FreeSpins);
    p = put(p, ",\"gainedFreeSpins\":");
    p = writeInt(p, item.GainedFreeSpins);
    p = put(p, ",\"wonFreeSpins\":");
    p = writeBool(p, item.WonFreeSpins);
    p = put(p, ",\"winCards\":");
    p = writeGrid(p, item.WinCards);
    p = put(p, ",\"mul\":");
    p = writeInt(p, item.Mul);
    p = put(p, ",\"finalMul\":");
    p = writeInt(p, item.FinalMul);
    p = put(p, ",\"totalWinGold\":");
    p = writeReal(p, item.TotalWinGold);
    p = put(p, ",\"isScatter\":");
    p = writeBool(p, item.IsScatter);
    p = put(p, ",\"isFree\":");
    p = writeBool(p, item.IsFree);
    p = put(p, ",\"isFu\":");
    p = writeBool(p, item.IsFu);
    *p++ = '}';
    return p;
}

size_t imagesListBound(const ImagesList& list) {
    if (!list) {
        return nullBound;
    }
    size_t n = 2;
    for (const std::optional<ImagesItem>& item : *list) {
        n += (item ? itemBound(*item) : nullBound) + 1;
    }
    return n;
}

char* writeImagesList(char* p, const ImagesList& list) {
    if (!list) {
        return put(p, "null");
    }
    *p++ = '[';
    bool first = true;
    for (const std::optional<ImagesItem>& item : *list) {
        if (!first) {
            *p++ = ',';
        }
        first = false;
        p = item ? writeItem(p, *item) : put(p, "null");
    }
    *p++ = ']';
    return p;
}

// Room for one text: a buffer per thread that only grows, so a text costs one allocation (the
// string returned) whatever its size.
char* scratch(size_t bound) {
    thread_local std::vector<char> buf;
    if (buf.size() < bound) {
        buf.resize(bound);
    }
    return buf.data();
}

// Runs write(p) on bound bytes of room appended to out and keeps what it wrote.
template <class F>
void appendBounded(std::string& out, size_t bound, F write) {
    const size_t at = out.size();
    out.resize(at + bound);
    char* end = write(out.data() + at);
    out.resize(static_cast<size_t>(end - out.data()));
}

}  // namespace

void WriteReal(std::string& out, double v) {
    appendBounded(out, realBound, [v](char* p) { return writeReal(p, v); });
}

void WriteImagesItem(std::string& out, const ImagesItem& item) {
    appendBounded(out, itemBound(item), [&item](char* p) { return writeItem(p, item); });
}

std::string MarshalJSON(const CustomData& data) {
    char* const begin =
        scratch(128 + 3 * realBound + 4 * intBound + imagesListBound(data.SpinImage));
    char* p = begin;
    p = put(p, "{\"tw\":");
    p = writeReal(p, data.Tw);
    p = put(p, ",\"sstw\":");
    p = writeReal(p, data.Sstw);
    p = put(p, ",\"fsci\":");
    p = writeInt(p, data.Fsci);
    p = put(p, ",\"fsmi\":");
    p = writeInt(p, data.Fsmi);
    p = put(p, ",\"spinImage\":");
    p = writeImagesList(p, data.SpinImage);
    p = put(p, ",\"scatterNum\":");
    p = writeInt(p, data.ScatterNum);
    p = put(p, ",\"totalWin\":");
    p = writeReal(p, data.TotalWin);
    p = put(p, ",\"Idx\":");
    p = writeInt(p, data.Idx);
    *p++ = '}';
    return {begin, p};
}

std::string MarshalJSON(const Images& images) {
    char* const begin = scratch(16 + imagesListBound(images.Si));
    char* p = begin;
    p = put(p, "{\"si\":");
    p = writeImagesList(p, images.Si);
    *p++ = '}';
    return {begin, p};
}

}  // namespace kz4::json
