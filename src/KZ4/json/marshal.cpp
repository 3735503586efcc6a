#include "src/KZ4/json/marshal.h"

#include <charconv>
#include <cmath>
#include <string_view>

namespace kz4::json {

namespace {

void writeInt(std::string& out, int64_t v) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof(buf), v);
    out.append(buf, res.ptr);
}

void writeBool(std::string& out, bool v) {
    out.append(v ? std::string_view("true") : std::string_view("false"));
}

void writeIntList(std::string& out, const IntList& list) {
    if (!list) {
        out.append("null");
        return;
    }
    out.push_back('[');
    bool first = true;
    for (int64_t v : *list) {
        if (!first) {
            out.push_back(',');
        }
        first = false;
        writeInt(out, v);
    }
    out.push_back(']');
}

void writeGrid(std::string& out, const Grid& grid) {
    if (!grid) {
        out.append("null");
        return;
    }
    out.push_back('[');
    bool first = true;
    for (const IntList& row : *grid) {
        if (!first) {
            out.push_back(',');
        }
        first = false;
        writeIntList(out, row);
    }
    out.push_back(']');
}

void writeImagesList(std::string& out, const ImagesList& list) {
    if (!list) {
        out.append("null");
        return;
    }
    out.push_back('[');
    bool first = true;
    for (const std::optional<ImagesItem>& item : *list) {
        if (!first) {
            out.push_back(',');
        }
        first = false;
        if (item) {
            WriteImagesItem(out, *item);
        } else {
            out.append("null");
        }
    }
    out.push_back(']');
}

}  // namespace

void WriteReal(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out.append("null");
        return;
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
        out.append(text);
        return;
    }
    std::string_view mantissa = text.substr(0, ePos);
    if (mantissa.front() == '-') {
        out.push_back('-');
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
        out.append("0.");
        out.append(static_cast<size_t>(-exp - 1), '0');
        out.append(digits, nDigits);
        return;
    }
    size_t intDigits = static_cast<size_t>(exp) + 1;
    if (nDigits <= intDigits) {
        out.append(digits, nDigits);
        out.append(intDigits - nDigits, '0');
        return;
    }
    out.append(digits, intDigits);
    out.push_back('.');
    out.append(digits + intDigits, nDigits - intDigits);
}

void WriteImagesItem(std::string& out, const ImagesItem& item) {
    out.append("{\"cards\":");
    writeGrid(out, item.Cards);
    out.append(",\"winGold\":");
    WriteReal(out, item.WinGold);
    out.append(",\"tumbleWinGold\":");
    WriteReal(out, item.TumbleWinGold);
    out.append(",\"freeGold\":");
    WriteReal(out, item.FreeGold);
    out.append(",\"freeSpins\":");
    writeInt(out, item.FreeSpins);
    out.append(",\"gainedFreeSpins\":");
    writeInt(out, item.GainedFreeSpins);
    out.append(",\"wonFreeSpins\":");
    writeBool(out, item.WonFreeSpins);
    out.append(",\"winCards\":");
    writeGrid(out, item.WinCards);
    out.append(",\"mul\":");
    writeInt(out, item.Mul);
    out.append(",\"finalMul\":");
    writeInt(out, item.FinalMul);
    out.append(",\"totalWinGold\":");
    WriteReal(out, item.TotalWinGold);
    out.append(",\"isScatter\":");
    writeBool(out, item.IsScatter);
    out.append(",\"isFree\":");
    writeBool(out, item.IsFree);
    out.append(",\"isFu\":");
    writeBool(out, item.IsFu);
    out.push_back('}');
}

std::string MarshalJSON(const CustomData& data) {
    std::string out;
    out.reserve(128 + (data.SpinImage ? data.SpinImage->size() * 384 : 0));
    out.append("{\"tw\":");
    WriteReal(out, data.Tw);
    out.append(",\"sstw\":");
    WriteReal(out, data.Sstw);
    out.append(",\"fsci\":");
    writeInt(out, data.Fsci);
    out.append(",\"fsmi\":");
    writeInt(out, data.Fsmi);
    out.append(",\"spinImage\":");
    writeImagesList(out, data.SpinImage);
    out.append(",\"scatterNum\":");
    writeInt(out, data.ScatterNum);
    out.append(",\"totalWin\":");
    WriteReal(out, data.TotalWin);
    out.append(",\"Idx\":");
    writeInt(out, data.Idx);
    out.push_back('}');
    return out;
}

std::string MarshalJSON(const Images& images) {
    std::string out;
    out.reserve(16 + (images.Si ? images.Si->size() * 384 : 0));
    out.append("{\"si\":");
    writeImagesList(out, images.Si);
    out.push_back('}');
    return out;
}

}  // namespace kz4::json
