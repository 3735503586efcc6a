// Any text through the spin record and screen readers: no fault, and whatever they accept is
// written back to a text that reads the same way again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/KZ4/json/marshal.h"
#include "src/KZ4/json/unmarshal.h"

namespace {

std::string write(const kz4::json::CustomData& data) {
    return kz4::json::MarshalJSON(data);
}

std::string write(const kz4::json::ImagesItem& item) {
    std::string out;
    kz4::json::WriteImagesItem(out, item);
    return out;
}

template <class T>
void roundTrip(std::string_view text) {
    T first;
    if (!kz4::json::UnmarshalJSON(text, first).empty()) {
        return;
    }
    const std::string written = write(first);
    T second;
    if (!kz4::json::UnmarshalJSON(written, second).empty() || write(second) != written) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    roundTrip<kz4::json::CustomData>(text);
    roundTrip<kz4::json::ImagesItem>(text);
    return 0;
}
