#include "src/KZ4/route/request.h"

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <gtest/gtest.h>

namespace kz4::route {
namespace {

// What Beast's serializer sends for ToResponse's message, byte for byte.
std::string beastBytes(utils::Response w, unsigned version, bool keepAlive) {
    auto res = ToResponse(w, version, keepAlive);
    http::response_serializer<http::string_body> sr{res};
    std::string out;
    boost::system::error_code ec;
    while (!sr.is_done()) {
        sr.next(ec, [&](boost::system::error_code&, const auto& buffers) {
            for (auto b : boost::beast::buffers_range_ref(buffers)) {
                out.append(static_cast<const char*>(b.data()), b.size());
            }
            sr.consume(boost::asio::buffer_size(buffers));
        });
        EXPECT_FALSE(ec);
    }
    return out;
}

// A parser that has read the whole of raw (or failed on it: the error goes to ec).
std::unique_ptr<http::request_parser<http::string_body>> parsed(std::string_view raw,
                                                                boost::system::error_code& ec) {
    auto p = std::make_unique<http::request_parser<http::string_body>>();
    p->body_limit(8);
    p->eager(true);
    p->put(boost::asio::buffer(raw.data(), raw.size()), ec);
    return p;
}

// One record reused over requests of different shapes ends up as a fresh one each time: nothing
// of an earlier request (its headers, body, error) is left over.
TEST(FillRequest, ReusedRecordEqualsAFreshOne) {
    const std::string_view requests[] = {
        "POST /kz4/slot/spin?x=1 HTTP/1.1\r\nHost: a\r\ngt: KZ4\r\nuid: 100001\r\n"
        "token: abcdefghijklmnopqrstuvwxyz\r\nContent-Length: 3\r\n\r\nabc",
        "GET /console/ HTTP/1.1\r\nHost: b\r\n\r\n",
        "POST /auth/auth HTTP/1.1\r\nContent-Length: 20\r\n\r\n",  // over the body limit
        "POST /kz4/slot/heart HTTP/1.1\r\nuid: 7\r\nuid: 8\r\nContent-Length: 1\r\n\r\nx",
    };
    utils::Request reused;
    for (std::string_view raw : requests) {
        boost::system::error_code ec;
        auto forReuse = parsed(raw, ec);
        FillRequest(*forReuse, ec, "127.0.0.1", reused);
        boost::system::error_code ec2;
        auto forFresh = parsed(raw, ec2);
        const utils::Request fresh = ToRequest(*forFresh, ec2, "127.0.0.1");
        EXPECT_EQ(reused.Method, fresh.Method) << raw;
        EXPECT_EQ(reused.Target, fresh.Target) << raw;
        EXPECT_EQ(reused.Path, fresh.Path) << raw;
        EXPECT_EQ(reused.Headers.Fields, fresh.Headers.Fields) << raw;
        EXPECT_EQ(reused.Body, fresh.Body) << raw;
        EXPECT_EQ(reused.ReadError, fresh.ReadError) << raw;
        EXPECT_EQ(reused.RemoteAddr, fresh.RemoteAddr) << raw;
    }
    // The cases above do differ: the last one has two headers and a body.
    EXPECT_EQ(reused.Headers.Fields.size(), 3u);
    EXPECT_EQ(reused.Body, "x");
    EXPECT_EQ(reused.Path, "/kz4/slot/heart");
}

// The hand-written reply is Beast's to the byte wherever it is used, and is used for every
// everyday reply: protobuf and text bodies, empty, binary and long ones.
TEST(PlainReply, SameBytesAsBeastOrNotUsed) {
    const std::string bodies[] = {"", "x", std::string("\0\x01\xff\r\n", 5),
                                  std::string(70000, 'b')};

    struct Case {
        int Status;
        std::string ContentType;
        std::string Location;
        unsigned Version;
        bool KeepAlive;
        bool Plain;  // the hand-written path takes it
    };

    const Case cases[] = {
        {200, "application/x-protobuf", "", 11, true, true},
        {200, "text/plain; charset=utf-8", "", 11, true, true},
        {200, "application/x-protobuf", "", 11, false, false},
        {200, "application/x-protobuf", "", 10, true, false},
        {200, "application/x-protobuf", "", 10, false, false},
        {200, "", "", 11, true, false},
        {404, "text/plain; charset=utf-8", "", 11, true, false},
        {302, "", "/console/", 11, true, false},
        {200, "text/html", "/elsewhere", 11, true, false},
    };
    for (const Case& c : cases) {
        for (const std::string& body : bodies) {
            utils::Response w;
            w.Status = c.Status;
            w.ContentType = c.ContentType;
            w.Location = c.Location;
            w.Body = body;
            std::string out = "left alone";
            const bool plain = PlainReply(w, c.Version, c.KeepAlive, out);
            EXPECT_EQ(plain, c.Plain) << c.Status << " " << c.ContentType << " " << c.Version;
            if (plain) {
                EXPECT_EQ(out, beastBytes(w, c.Version, c.KeepAlive))
                    << c.ContentType << " body of " << body.size();
            } else {
                EXPECT_EQ(out, "left alone");
            }
        }
    }
}

}  // namespace
}  // namespace kz4::route
