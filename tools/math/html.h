#pragma once

#include <string>

#include "tools/math/report.h"

// The report as one self-contained HTML page: tables and inline SVG charts, no scripts, nothing
// fetched. Every figure and every charted point is read from the report's JSON (ToJson), so the
// page shows the numbers of --json; each figure names its place there in a data-json attribute
// (a JSON pointer) and carries the JSON value in data-value.
namespace tools::math {

std::string ToHtml(const Report& report);

}  // namespace tools::math
