// Raw bytes as a connection's stream, through what the connection loop runs for up to eight
// pipelined requests: the HTTP parser, the refusals, the request record filled in place (one record
// reused across the connection's requests), the router, and the reply written by hand when the
// everyday form applies, else through Beast's serializer. The first byte sets how many bytes each
// read gets, so headers and bodies also arrive cut at every place.
//
// Beyond "no fault": the reused record must equal a fresh parse of the same bytes (nothing of an
// earlier request may remain in it), and a reply written by hand must be byte for byte what Beast
// writes for the same response.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "lib/game/logic/slot_registry.h"
#include "src/KZ4/route/request.h"
#include "src/KZ4/route/route_fuzzing.h"
#include "src/KZ4/route/router.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// A synchronous stream over the fuzzer's bytes, handing out at most Chunk bytes a read.
struct MemoryStream {
    std::string_view Rest;
    size_t Chunk = 1;

    template <class MutableBuffers>
    size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
        if (Rest.empty()) {
            ec = asio::error::eof;
            return 0;
        }
        ec = {};
        const size_t n =
            asio::buffer_copy(buffers, asio::buffer(Rest.data(), std::min(Chunk, Rest.size())));
        Rest.remove_prefix(n);
        return n;
    }

    template <class MutableBuffers>
    size_t read_some(const MutableBuffers& buffers) {
        boost::system::error_code ec;
        const size_t n = read_some(buffers, ec);
        if (ec) {
            throw boost::system::system_error(ec);
        }
        return n;
    }
};

// The bytes Beast writes for a message: its serializer, written into a string.
template <class Message>
std::string serialise(const Message& m) {
    std::ostringstream out;
    out << m;
    kz4::route::fuzzing::Require(out.good());
    return std::move(out).str();
}

bool sameRequest(const utils::Request& a, const utils::Request& b) {
    return a.Method == b.Method && a.Target == b.Target && a.Path == b.Path &&
           a.Headers.Fields == b.Headers.Fields && a.Body == b.Body && a.ReadError == b.ReadError &&
           a.RemoteAddr == b.RemoteAddr;
}

// One side of the conversation: the stream, the connection's read buffer and the parser of the
// current request. The fuzzer reads the same bytes twice in step, once for the reused record and
// once for a fresh one.
struct Reader {
    MemoryStream Stream;
    beast::flat_buffer Buffer;
    std::optional<http::request_parser<http::string_body>> Parser;

    // Reads the next request's header, as the connection loop does.
    boost::system::error_code ReadHeader() {
        Parser.emplace();
        Parser->header_limit(kz4::route::HeaderBytesLimit);
        Parser->body_limit(utils::MaxBodyBytes);
        boost::system::error_code ec;
        http::read_header(Stream, Buffer, *Parser, ec);
        return ec;
    }

    boost::system::error_code ReadBody() {
        boost::system::error_code ec;
        http::read(Stream, Buffer, *Parser, ec);
        return ec;
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kz4::route::fuzzing::InitGame(KZ4_SOURCE_DIR "/config/kz4/rtp_90.json");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using kz4::route::fuzzing::Require;
    static game::logic::Registry players;
    static const kz4::route::Router router = kz4::route::SetupRouter(kz4::route::Services{
        .Players = players,
        .Random = kz4::route::fuzzing::Random(),
        .Reels = kz4::route::fuzzing::Reels(),
        .Controls = nullptr,
        .Metrics = nullptr,
    });
    if (size == 0) {
        return 0;
    }
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    const size_t chunk = 1 + size_t{data[0]} % 97;
    Reader served{MemoryStream{bytes, chunk}, {}, {}};
    Reader fresh{MemoryStream{bytes, chunk}, {}, {}};
    const std::string remote = "127.0.0.1";
    utils::Request r;  // the connection's record, its storage reused by the next request
    std::string wire;  // the latest reply written by hand
    for (int i = 0; i < 8; ++i) {
        boost::system::error_code ec = served.ReadHeader();
        Require(fresh.ReadHeader() == ec);
        auto& parser = *served.Parser;
        const bool tooLong = ec == http::error::body_limit;
        const http::status refused = tooLong ? http::status::ok
                                     : ec    ? kz4::route::HeaderFault(ec, served.Buffer)
                                             : kz4::route::HeaderRefusal(parser);
        if (refused != http::status::ok) {
            serialise(kz4::route::Refusal(refused));
            return 0;
        }
        if (ec && !tooLong) {
            return 0;
        }
        (void)kz4::route::WantsContinue(parser);
        if (!ec && !parser.is_done()) {
            ec = served.ReadBody();
            Require(fresh.ReadBody() == ec);
        }
        if (ec && ec != http::error::body_limit && !parser.is_header_done()) {
            return 0;
        }
        const bool closeAfter = static_cast<bool>(ec);
        kz4::route::FillRequest(parser, ec, remote, r);
        Require(sameRequest(r, kz4::route::ToRequest(*fresh.Parser, ec, remote)));

        utils::Response w = kz4::route::Dispatch(router, r);
        if (w.Drop) {
            return 0;
        }
        const unsigned version = parser.get().version();
        const bool keepAlive = !closeAfter && parser.get().keep_alive();
        const std::string before = wire;
        bool keptAlive = keepAlive;
        if (kz4::route::PlainReply(w, version, keepAlive, wire)) {
            utils::Response copy = w;
            Require(wire == serialise(kz4::route::ToResponse(copy, version, keepAlive)));
        } else {
            Require(wire == before);  // a declined reply leaves the buffer alone
            const auto res = kz4::route::ToResponse(w, version, keepAlive);
            keptAlive = res.keep_alive();
            serialise(res);
        }
        if (closeAfter || !keptAlive) {
            return 0;
        }
    }
    return 0;
}
