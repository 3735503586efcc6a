#pragma once

#include <string>
#include <string_view>

#include "src/KZ4/json/json.h"

namespace kz4::json {

// Reads one JSON object from text into `into`. Returns "" on success, else an error text. White
// space may surround tokens; a top-level null changes nothing; keys match exactly and
// case-sensitively after escapes; unknown keys are skipped with their whole value; a null value
// keeps the field; [] gives a present empty list and a null element an absent entry. On error the
// fields read before the fault keep what was read, the rest keep their earlier values.
std::string UnmarshalJSON(std::string_view text, CustomData& into);

// The same rules for one screen.
std::string UnmarshalJSON(std::string_view text, ImagesItem& into);

}  // namespace kz4::json
