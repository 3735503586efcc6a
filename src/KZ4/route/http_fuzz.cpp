// Raw bytes as a connection's stream: through the HTTP parser, the refusals, the conversion to
// the route layer's request, the router and the reply's serialisation, as the connection loop
// does, for up to eight pipelined requests. The first byte sets how many bytes each read gets,
// so headers and bodies also arrive cut at every place.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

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

template <class Message>
void serialise(const Message& m) {
    std::ostringstream out;
    out << m;
    kz4::route::fuzzing::Require(out.good());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kz4::route::fuzzing::InitGame();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const kz4::route::Router router = kz4::route::SetupRouter();
    if (size == 0) {
        return 0;
    }
    MemoryStream stream{std::string_view(reinterpret_cast<const char*>(data + 1), size - 1),
                        1 + size_t{data[0]} % 97};
    beast::flat_buffer buffer;
    for (int i = 0; i < 8; ++i) {
        boost::system::error_code ec;
        http::request_parser<http::string_body> parser;
        parser.header_limit(kz4::route::HeaderBytesLimit);
        parser.body_limit(utils::MaxBodyBytes);
        http::read_header(stream, buffer, parser, ec);
        const bool tooLong = ec == http::error::body_limit;
        const http::status refused = tooLong ? http::status::ok
                                     : ec    ? kz4::route::HeaderFault(ec, buffer)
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
            http::read(stream, buffer, parser, ec);
        }
        if (ec && ec != http::error::body_limit && !parser.is_header_done()) {
            return 0;
        }
        const bool closeAfter = static_cast<bool>(ec);
        utils::Request r = kz4::route::ToRequest(parser, ec, "127.0.0.1");
        utils::Response w = kz4::route::Dispatch(router, r);
        const bool keepAlive = !closeAfter && parser.get().keep_alive();
        auto res = kz4::route::ToResponse(w, parser.get().version(), keepAlive);
        serialise(res);
        if (!keepAlive) {
            return 0;
        }
    }
    return 0;
}
