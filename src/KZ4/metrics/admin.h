#pragma once

#include <string>
#include <string_view>

namespace kz4::metrics {

// The admin listener's paths.
inline constexpr std::string_view MetricsPath = "/metrics";
inline constexpr std::string_view HealthPath = "/healthz";

// Opens the admin listener on listen (host:port; an empty host means all interfaces) and serves
// it on a thread of its own for the rest of the process: GET /metrics answers Scrape() as
// text/plain, GET /healthz answers 200 "ok" while Serving() and 503 otherwise, anything else
// 404. Returns "" once the listener is open, else why it could not be opened.
std::string StartAdmin(const std::string& listen);

}  // namespace kz4::metrics
