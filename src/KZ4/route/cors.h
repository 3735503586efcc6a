#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/utils/result.h"

// Calls from a browser page on another origin (a game client on its own development server):
// which origins may call, and the headers their requests and preflights are answered with.
namespace kz4::route {

// The headers a cross-origin request may send: the player's headers, the body's type and the
// retry key.
inline constexpr std::string_view CorsAllowHeaders =
    "uid, gt, token, content-type, idempotency-key";

// How long a browser may keep a preflight's answer, in seconds.
inline constexpr std::string_view CorsMaxAge = "600";

struct CorsPolicy {
    std::vector<std::string> Origins;  // exact origins, "scheme://host[:port]"
    bool Any = false;                  // "*": every origin (development controls only)

    // Whether any origin may call at all; off, requests are served as if CORS did not exist.
    bool On() const {
        return Any || !Origins.empty();
    }

    // Whether a request with this Origin header may be answered for the browser.
    bool Allows(std::string_view origin) const;
};

// The policy of KZ4.Server.CorsOrigins: each entry an origin ("http://127.0.0.1:5173", no path,
// no trailing slash) or "*", which only a server with the development controls on may take. The
// fault names the entry and says why.
utils::Result<CorsPolicy> CorsPolicyFrom(const std::vector<std::string>& origins, bool devEnabled);

}  // namespace kz4::route
