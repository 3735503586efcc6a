#include "src/KZ4/route/request.h"

#include <string>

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
