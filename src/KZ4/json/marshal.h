#pragma once

#include <string>

#include "src/KZ4/json/json.h"

// The writers emit one fixed layout, byte for byte (the client parses it): no white space, every
// field in declaration order, absent lists written as null and present-but-empty lists as [].
//
// Reals are written with the shortest digits that read back to the same double: plain form when
// the decimal exponent x of the first digit is in [-4, 6) (120, 12.5, 0.0001, 999999), otherwise
// exponent form with a signed exponent of at least two digits (1.5e+06, 2e-05); negative zero is
// -0. A real that is not finite (NaN, infinity) has no JSON number form and is written as null;
// the reader then keeps the field's previous value, so such a value never survives a round trip.
namespace kz4::json {

// The record's text. Never fails.
std::string MarshalJSON(const CustomData& data);

// The screen list's text. Never fails.
std::string MarshalJSON(const Images& images);

// Appends the text of one screen to out.
void WriteImagesItem(std::string& out, const ImagesItem& item);

// Appends the text of a real number in the layout's number form (null when not finite).
void WriteReal(std::string& out, double v);

}  // namespace kz4::json
