/*
 * Builds the list of web origins that may call the server and answers whether a given origin is on
 * it. CorsPolicyFrom checks the form of each configured entry and fails at the first bad one, so
 * Allows can get by with a plain comparison.
 */
#include "src/KZ4/route/cors.h"

#include <algorithm>

namespace kz4::route {

namespace {

// Whether text is an origin as a browser sends it: a scheme of letters, "://", then a host and an
// optional port, with no path, query, fragment, user part or white space.
bool originForm(std::string_view text) {
    const size_t sep = text.find("://");
    if (sep == std::string_view::npos || sep == 0) {
        return false;
    }
    const std::string_view scheme = text.substr(0, sep);
    const std::string_view rest = text.substr(sep + 3);
    const bool schemeOk = std::all_of(scheme.begin(), scheme.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '+' || c == '-' || c == '.';
    });
    return schemeOk && !rest.empty() && rest.find_first_of("/?#@ \t\r\n") == std::string_view::npos;
}

}  // namespace

bool CorsPolicy::Allows(std::string_view origin) const {
    // Tested before Any, so a request without an origin is refused even under "*".
    if (origin.empty()) {
        return false;
    }
    // The match is exact, case included.
    return Any || std::find(Origins.begin(), Origins.end(), origin) != Origins.end();
}

utils::Result<CorsPolicy> CorsPolicyFrom(const std::vector<std::string>& origins, bool devEnabled) {
    CorsPolicy policy;
    for (const std::string& o : origins) {
        if (o == "*") {
            if (!devEnabled) {
                return utils::Fail(
                    "KZ4.Server.CorsOrigins: \"*\" lets every web page call the server; it is "
                    "allowed only with the development controls on (KZ4.Dev.Enable)");
            }
            policy.Any = true;
            // Entries after "*" are still checked, so a malformed one fails the whole list.
            continue;
        }
        if (!originForm(o)) {
            return utils::Fail("KZ4.Server.CorsOrigins: \"" + o +
                               "\" is not an origin (scheme://host[:port], no path and no "
                               "trailing slash, as in http://127.0.0.1:5173)");
        }
        policy.Origins.push_back(o);
    }
    return policy;
}

}  // namespace kz4::route
