#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/utils/result.h"
#include "src/KZ4/metrics/metrics.h"

namespace kz4::metrics {

// The admin listener's paths.
inline constexpr std::string_view MetricsPath = "/metrics";
inline constexpr std::string_view HealthPath = "/healthz";

struct AdminListener;

struct StopAdmin {
    void operator()(AdminListener* admin) const;
};

// A running admin listener: letting go of it closes the listener and its connections and joins
// its thread.
using Admin = std::unique_ptr<AdminListener, StopAdmin>;

// Opens the admin listener on listen (host:port; an empty host means all interfaces) and serves
// it on a thread of its own until the result is let go: GET /metrics answers m's Scrape() as
// text/plain, GET /healthz answers 200 "ok" while m is Healthy() and 503 otherwise, anything
// else 404. m must outlive the listener. The fault is why the listener could not be opened.
utils::Result<Admin> StartAdmin(const std::string& listen, Metrics& m);

}  // namespace kz4::metrics
