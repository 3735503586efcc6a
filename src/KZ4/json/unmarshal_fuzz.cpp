// Any text through the spin record and screen readers: no fault, and whatever they accept is
// written and read back to the same values, field by field (reals to the bit, so a sign of zero
// counts), and to the same text.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/KZ4/json/marshal.h"
#include "src/KZ4/json/unmarshal.h"

namespace {

namespace json = kz4::json;

// The failing field is named as its path from the root ("spinImage[0].winGold").
[[noreturn]] void differs(const std::string& prefix, std::string_view name) {
    std::fprintf(stderr, "round trip changed %s%.*s\n", prefix.c_str(),
                 static_cast<int>(name.size()), name.data());
    std::abort();
}

void same(const std::string& prefix, std::string_view name, double a, double b) {
    if (std::bit_cast<uint64_t>(a) != std::bit_cast<uint64_t>(b)) {
        differs(prefix, name);
    }
}

void same(const std::string& prefix, std::string_view name, int64_t a, int64_t b) {
    if (a != b) {
        differs(prefix, name);
    }
}

void same(const std::string& prefix, std::string_view name, bool a, bool b) {
    if (a != b) {
        differs(prefix, name);
    }
}

// Lists hold integers only, so their own comparison is exact, absent and empty kept apart.
void same(const std::string& prefix,
          std::string_view name,
          const json::Grid& a,
          const json::Grid& b) {
    if (a != b) {
        differs(prefix, name);
    }
}

void same(const std::string& prefix, const json::ImagesItem& a, const json::ImagesItem& b) {
    same(prefix, "cards", a.Cards, b.Cards);
    same(prefix, "winGold", a.WinGold, b.WinGold);
    same(prefix, "tumbleWinGold", a.TumbleWinGold, b.TumbleWinGold);
    same(prefix, "freeGold", a.FreeGold, b.FreeGold);
    same(prefix, "freeSpins", a.FreeSpins, b.FreeSpins);
    same(prefix, "gainedFreeSpins", a.GainedFreeSpins, b.GainedFreeSpins);
    same(prefix, "wonFreeSpins", a.WonFreeSpins, b.WonFreeSpins);
    same(prefix, "winCards", a.WinCards, b.WinCards);
    same(prefix, "mul", a.Mul, b.Mul);
    same(prefix, "finalMul", a.FinalMul, b.FinalMul);
    same(prefix, "totalWinGold", a.TotalWinGold, b.TotalWinGold);
    same(prefix, "isScatter", a.IsScatter, b.IsScatter);
    same(prefix, "isFree", a.IsFree, b.IsFree);
    same(prefix, "isFu", a.IsFu, b.IsFu);
}

void same(const std::string& prefix, const json::CustomData& a, const json::CustomData& b) {
    same(prefix, "tw", a.Tw, b.Tw);
    same(prefix, "sstw", a.Sstw, b.Sstw);
    same(prefix, "fsci", a.Fsci, b.Fsci);
    same(prefix, "fsmi", a.Fsmi, b.Fsmi);
    const json::ImagesList& x = a.SpinImage;
    const json::ImagesList& y = b.SpinImage;
    if (x.has_value() != y.has_value() || (x && x->size() != y->size())) {
        differs(prefix, "spinImage");
    }
    for (size_t i = 0; x && i < x->size(); ++i) {
        const std::string at = prefix + "spinImage[" + std::to_string(i) + "]";
        if ((*x)[i].has_value() != (*y)[i].has_value()) {
            differs(at, "");
        }
        if ((*x)[i]) {
            same(at + ".", *(*x)[i], *(*y)[i]);
        }
    }
    same(prefix, "scatterNum", a.ScatterNum, b.ScatterNum);
    same(prefix, "totalWin", a.TotalWin, b.TotalWin);
    same(prefix, "Idx", a.Idx, b.Idx);
}

std::string write(const json::CustomData& data) {
    return json::MarshalJSON(data);
}

std::string write(const json::ImagesItem& item) {
    std::string out;
    json::WriteImagesItem(out, item);
    return out;
}

template <class T>
void roundTrip(std::string_view text) {
    T first;
    if (!json::UnmarshalJSON(text, first).empty()) {
        return;
    }
    // Every value a reader accepts is finite, so each has a written form that must read back.
    const std::string written = write(first);
    T second;
    if (const std::string err = json::UnmarshalJSON(written, second); !err.empty()) {
        std::fprintf(stderr, "written text does not read back: %s\n", err.c_str());
        std::abort();
    }
    same("", first, second);
    if (write(second) != written) {
        differs("", "the written text");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    roundTrip<json::CustomData>(text);
    roundTrip<json::ImagesItem>(text);
    return 0;
}
