#pragma once

#include <cstddef>
#include <string>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "lib/utils/envelope.h"

// The conversions between Beast's HTTP messages and the route layer's request and response, and
// the refusals of requests that cannot be served. Pure functions over parsed messages: the
// connection loop and the HTTP fuzzer share them.
namespace kz4::route {

namespace http = boost::beast::http;

// The request line and header fields together; a target alone; the number of header fields.
inline constexpr size_t HeaderBytesLimit = size_t{16} * 1024;
inline constexpr size_t TargetBytesLimit = size_t{8} * 1024;
inline constexpr size_t HeaderFieldsLimit = 100;

// The request record of a parsed message; the body is moved out of the parser. readError is the
// read's failure, if any: the header was read but the body was not.
utils::Request ToRequest(http::request_parser<http::string_body>& parser,
                         const boost::system::error_code& readError,
                         const std::string& remote);

// ToRequest into an existing record, replacing all of it: a connection keeps one record and its
// texts' storage from one request to the next.
void FillRequest(http::request_parser<http::string_body>& parser,
                 const boost::system::error_code& readError,
                 const std::string& remote,
                 utils::Request& r);

// The reply for a handler's response; the body is moved out of w.
http::response<http::string_body> ToResponse(utils::Response& w, unsigned version, bool keepAlive);

// The reply ToResponse(w, version, keepAlive) stands for, as the bytes Beast would send, written
// over out, for the everyday case only: HTTP/1.1 kept alive, status 200, a content type and no
// location. Returns false and leaves out alone for any other reply, which then goes through
// ToResponse. The body is copied, not moved.
bool PlainReply(const utils::Response& w, unsigned version, bool keepAlive, std::string& out);

// The short text reply to a request that cannot be served (400, 414, 431 or 505); it closes the
// connection.
http::response<http::string_body> Refusal(http::status status);

// The status for a header that could not be read, or ok when there is nobody to answer (the peer
// closed or went quiet). buffer holds what was received of the header and not yet parsed;
// requestLineRead says the parser got past the request line (its target is set), so a header over
// the limit is then in its fields, never in the target.
http::status HeaderFault(const boost::system::error_code& ec,
                         const boost::beast::flat_buffer& buffer,
                         bool requestLineRead = false);

// The status for a header that parsed but is refused (version, target length, field count), or
// ok.
http::status HeaderRefusal(const http::request_parser<http::string_body>& parser);

// Whether the client waits for "100 Continue" before sending its body.
bool WantsContinue(const http::request_parser<http::string_body>& parser);

}  // namespace kz4::route
