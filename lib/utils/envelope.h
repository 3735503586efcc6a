#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/qel-server-core/core/flog/flog.h"
#include "lib/utils/utils.h"

namespace utils {

// Requests are read with at most this many body bytes; a larger body counts as unreadable and
// the connection is closed after the reply.
inline constexpr size_t MaxBodyBytes = 1 << 20;

inline constexpr std::string_view ProtobufContentType = "application/x-protobuf";

// One request as a handler sees it.
struct Request {
    std::string Method;
    std::string Target;  // path and query as received
    std::string Path;    // without the query
    Header Headers;
    std::string Body;
    std::string ReadError;  // non-empty when the body could not be read whole
    std::string RemoteAddr;
};

// What a handler writes. Status 0 means nothing was written yet.
struct Response {
    int Status = 0;
    std::string ContentType;
    std::string Body;
    std::string Location;
    // Further header fields, name then value (the cross-origin answers); usually none.
    std::vector<std::pair<std::string_view, std::string>> Fields;
    // Set only by the development controls' fault injection: the server waits this long before
    // writing the reply, or closes the connection without writing anything.
    std::chrono::milliseconds Delay{0};
    bool Drop = false;
    // How the request was answered, for the request counter: OutcomeOk, the reply's err key,
    // OutcomeEmpty for a reply without a body, or OutcomeNotFound. Set with the reply by every
    // handler (SetOutcome, WriteNotFound, ServeProto).
    std::string Outcome;
};

// The outcomes a reply carries besides an err key: the labels the request counter shows.
inline constexpr std::string_view OutcomeOk = "ok";
inline constexpr std::string_view OutcomeEmpty = "empty";
inline constexpr std::string_view OutcomeNotFound = "not_found";

// Whether the text is well-formed UTF-8 (reply text fields must be, to be encodable).
bool ValidUTF8(std::string_view s);

inline void WriteProtobuf(Response& w, std::string body) {
    w.Status = 200;
    w.ContentType = std::string(ProtobufContentType);
    w.Body = std::move(body);
}

// Sets the outcome of the reply already written: errKey when the reply carries one, else
// OutcomeOk, or OutcomeEmpty for a reply without a body.
inline void SetOutcome(Response& w, std::string_view errKey = {}) {
    if (!errKey.empty()) {
        w.Outcome = errKey;
    } else {
        w.Outcome = w.Body.empty() ? OutcomeEmpty : OutcomeOk;
    }
}

// The body of the 404 reply.
inline constexpr std::string_view NotFoundText = "404 page not found";

// The reply to a path or method no route serves: status 404, NotFoundText as plain text, outcome
// OutcomeNotFound.
void WriteNotFound(Response& w);

// The handler envelope every route shares: decode the body as Req, call op(header, req) and
// write its reply. An unreadable or undecodable body is logged and answered with the reply
// that onFail(ret, errKey) prepares from an empty one; only the spin route fills an error key.
// encodable(ret) says whether the reply can be written; when it cannot, the body stays empty.
template <class Req, class Ret, class Op, class OnFail, class Encodable>
void ServeProto(const Request& r, Response& w, Op&& op, OnFail&& onFail, Encodable&& encodable) {
    Ret ret;
    if (!r.ReadError.empty()) {
        core::flog::Log.Error("read body error", r.ReadError);
        onFail(ret, "read body error");
    } else {
        Req req;
        if (!req.ParseFromString(r.Body)) {
            core::flog::Log.Error("unmarshal body error",
                                  "proto: cannot parse invalid wire-format data");
            onFail(ret, "unmarshal body error");
        } else {
            ret = op(r.Headers, req);
        }
    }
    if (!encodable(ret)) {
        WriteProtobuf(w, {});
    } else {
        WriteProtobuf(w, ret.SerializeAsString());
    }
    if constexpr (requires { ret.err(); }) {
        SetOutcome(w, ret.err());
    } else {
        SetOutcome(w);
    }
}

template <class Req, class Ret, class Op>
void ServeProto(const Request& r, Response& w, Op&& op) {
    ServeProto<Req, Ret>(
        r, w, std::forward<Op>(op), [](Ret&, std::string_view) {}, [](const Ret&) { return true; });
}

}  // namespace utils
