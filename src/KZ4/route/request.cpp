#include "src/KZ4/route/request.h"

#include <charconv>
#include <string_view>
#include <utility>

namespace kz4::route {

namespace beast = boost::beast;

namespace {

std::string_view view(beast::string_view v) {
    return {v.data(), v.size()};
}

}  // namespace

void FillRequest(http::request_parser<http::string_body>& parser,
                 const boost::system::error_code& readError,
                 const std::string& remote,
                 utils::Request& r) {
    r.ReadError.clear();
    if (readError) {
        r.ReadError = readError == http::error::body_limit ? "http: request body too large"
                                                           : readError.message();
    }
    auto& req = parser.get();
    r.Method.assign(view(req.method_string()));
    r.Target.assign(view(req.target()));
    r.Path.assign(r.Target, 0, r.Target.find('?'));
    // Assigned over the previous request's fields, so their texts reuse their storage.
    auto& fields = r.Headers.Fields;
    size_t n = 0;
    for (const auto& f : req) {
        if (n == fields.size()) {
            fields.emplace_back();
        }
        fields[n].first.assign(view(f.name_string()));
        fields[n].second.assign(view(f.value()));
        ++n;
    }
    fields.resize(n);
    if (r.ReadError.empty()) {
        r.Body = std::move(req.body());
    } else {
        r.Body.clear();
    }
    r.RemoteAddr = remote;
}

utils::Request ToRequest(http::request_parser<http::string_body>& parser,
                         const boost::system::error_code& readError,
                         const std::string& remote) {
    utils::Request r;
    r.Headers.Fields.reserve(8);
    FillRequest(parser, readError, remote, r);
    return r;
}

http::response<http::string_body> ToResponse(utils::Response& w, unsigned version, bool keepAlive) {
    http::response<http::string_body> res{static_cast<http::status>(w.Status), version};
    if (!w.ContentType.empty()) {
        res.set(http::field::content_type, w.ContentType);
    }
    if (!w.Location.empty()) {
        res.set(http::field::location, w.Location);
    }
    for (const auto& [name, value] : w.Fields) {
        res.set(boost::beast::string_view(name.data(), name.size()), value);
    }
    res.keep_alive(keepAlive);
    res.body() = std::move(w.Body);
    res.prepare_payload();
    return res;
}

bool PlainReply(const utils::Response& w, unsigned version, bool keepAlive, std::string& out) {
    if (version != 11 || !keepAlive || w.Status != 200 || w.ContentType.empty() ||
        !w.Location.empty()) {
        return false;
    }
    char length[24];
    const auto end = std::to_chars(length, length + sizeof(length), w.Body.size()).ptr;
    constexpr std::string_view statusLine = "HTTP/1.1 200 OK\r\nContent-Type: ";
    constexpr std::string_view lengthField = "\r\nContent-Length: ";
    constexpr std::string_view headerEnd = "\r\n\r\n";
    out.assign(statusLine);
    out.append(w.ContentType);
    out.append(lengthField);
    out.append(length, end);
    for (const auto& [name, value] : w.Fields) {
        out.append("\r\n").append(name).append(": ").append(value);
    }
    out.append(headerEnd);
    out.append(w.Body);
    return true;
}

// The short reply to a request that cannot be parsed.
http::response<http::string_body> Refusal(http::status status) {
    std::string_view text = "400 bad request";
    switch (status) {
        case http::status::request_header_fields_too_large:
            text = "431 request header fields too large";
            break;
        case http::status::uri_too_long:
            text = "414 request target too long";
            break;
        case http::status::http_version_not_supported:
            text = "505 HTTP version not supported";
            break;
        case http::status::not_implemented:
            text = "501 transfer coding not implemented";
            break;
        default:
            break;
    }
    http::response<http::string_body> res{status, 11};
    res.set(http::field::content_type, "text/plain");
    res.keep_alive(false);
    res.body() = std::string(text);
    res.prepare_payload();
    return res;
}

// The status for a header that could not be read, or ok when there is nobody to answer (the peer
// closed or went quiet).
http::status HeaderFault(const boost::system::error_code& ec,
                         const beast::flat_buffer& buffer,
                         bool requestLineRead) {
    if (ec.category() != beast::http::make_error_code(http::error::bad_target).category() ||
        ec == http::error::end_of_stream || ec == http::error::partial_message) {
        return http::status::ok;
    }
    const std::string_view head(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (ec == http::error::bad_version) {
        // The parser takes HTTP/1.x only: a well-formed other version is unsupported, anything
        // else malformed.
        const std::string_view line = head.substr(0, head.find("\r\n"));
        const std::string_view version = line.substr(line.rfind(' ') + 1);
        if (version.size() > 5 && version.starts_with("HTTP/") && version[5] >= '0' &&
            version[5] <= '9' && version[5] != '1') {
            return http::status::http_version_not_supported;
        }
        return http::status::bad_request;
    }
    if (ec == http::error::header_limit) {
        // Over the limit before the request line ended: the target is what is too long. Once the
        // line is parsed the buffer holds only fields, which may contain spaces too.
        if (!requestLineRead && head.find("\r\n") == std::string_view::npos &&
            head.find(' ') != std::string_view::npos) {
            return http::status::uri_too_long;
        }
        return http::status::request_header_fields_too_large;
    }
    return http::status::bad_request;
}

// The status for a header that parsed but is refused, or ok.
http::status HeaderRefusal(const http::request_parser<http::string_body>& parser) {
    const auto& req = parser.get();
    if (req.version() / 10 != 1) {
        return http::status::http_version_not_supported;
    }
    if (req.target().size() > TargetBytesLimit) {
        return http::status::uri_too_long;
    }
    size_t fields = 0;
    for (auto it = req.begin(); it != req.end(); ++it) {
        if (++fields > HeaderFieldsLimit) {
            return http::status::request_header_fields_too_large;
        }
    }
    // Chunked is the one transfer coding served. With chunked not last the body's end cannot be
    // found, and its bytes would be read as the next request; another coding is not understood.
    size_t codings = 0;
    bool chunkedLast = false;
    const auto [first, last] = req.equal_range(http::field::transfer_encoding);
    for (auto te = first; te != last; ++te) {
        for (const auto& coding : http::token_list(te->value())) {
            ++codings;
            chunkedLast = beast::iequals(coding, "chunked");
        }
    }
    if (codings > 0 && !chunkedLast) {
        return http::status::bad_request;
    }
    if (codings > 1) {
        return http::status::not_implemented;
    }
    return http::status::ok;
}

// A client that asks before sending its body (curl does for larger bodies) is told to go on at
// once instead of waiting out its own time-out.
bool WantsContinue(const http::request_parser<http::string_body>& parser) {
    return !parser.is_done() && beast::iequals(parser.get()[http::field::expect], "100-continue");
}

// Runs f on the pool and resumes the awaiting coroutine on its own executor with the result.

}  // namespace kz4::route
