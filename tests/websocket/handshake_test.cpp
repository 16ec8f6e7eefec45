// The camera URL, the opening handshake's bytes and the check of the answer, and frame headers.

#include "websocket/client/frame.hpp"
#include "websocket/client/handshake.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>

namespace zuv::websocket::client {
namespace {

// One accepted URL and what parse_url must derive from it: the host, the port (80 when none is
// given), the Host authority, and the request resource.
struct UrlCase {
    const char* url;
    std::string host;
    std::uint16_t port;
    std::string authority;
    std::string resource;
};

TEST(ParseUrl, Accepted) {
    // Credentials and the fragment are dropped, a missing path becomes "/", a query keeps its "?",
    // IPv6 brackets stay only in the authority, and the scheme's case is ignored while the host's
    // is kept.
    const UrlCase cases[] = {
        {"ws://127.0.0.1:81/", "127.0.0.1", 81, "127.0.0.1:81", "/"},
        {"ws://127.0.0.1/", "127.0.0.1", 80, "127.0.0.1", "/"},
        {"ws://camera", "camera", 80, "camera", "/"},
        {"ws://camera:8080/stream/1?fps=5&q=low", "camera", 8080, "camera:8080", "/stream/1?fps=5&q=low"},
        {"ws://camera?x=1", "camera", 80, "camera", "/?x=1"},
        {"ws://user:secret@camera:90/a#frag", "camera", 90, "camera:90", "/a"},
        {"ws://[::1]:5000/v", "::1", 5000, "[::1]:5000", "/v"},
        {"WS://Camera/", "Camera", 80, "Camera", "/"},
    };
    for (const auto& c : cases) {
        const auto t = parse_url(c.url);
        ASSERT_TRUE(t) << c.url << ": " << t.error().display();
        EXPECT_EQ(t->host, c.host) << c.url;
        EXPECT_EQ(t->port, c.port) << c.url;
        EXPECT_EQ(t->authority, c.authority) << c.url;
        EXPECT_EQ(t->resource, c.resource) << c.url;
    }
}

TEST(ParseUrl, Refused) {
    const std::pair<const char*, const char*> cases[] = {
        {"wss://camera/", "URL error: TLS support not compiled in"},
        {"http://camera/", "URL error: URL scheme not supported"},
        {"ftp://camera/", "URL error: URL scheme not supported"},
        {"ws:///path", "URL error: No host name in the URL"},
        {"ws://:80/", "URL error: No host name in the URL"},
        {"ws:camera", "URL error: No host name in the URL"},
        {"ws://camera:99999/", "URL error: invalid port number"},
        {"camera", "URL error: relative URL without a base"},
    };
    for (const auto& [url, text] : cases) {
        const auto t = parse_url(url);
        ASSERT_FALSE(t) << url;
        EXPECT_EQ(t.error().display(), text) << url;
    }
}

TEST(Handshake, RequestBytes) {
    const auto target = parse_url("ws://user@cam.local:81/live?x=1");
    ASSERT_TRUE(target);
    // The user part of the URL does not appear in the request. Host carries the port as written,
    // and the given key is placed verbatim.
    EXPECT_EQ(handshake_request(*target, "dGhlIHNhbXBsZSBub25jZQ=="),
              "GET /live?x=1 HTTP/1.1\r\n"
              "Host: cam.local:81\r\n"
              "Connection: Upgrade\r\n"
              "Upgrade: websocket\r\n"
              "Sec-WebSocket-Version: 13\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
              "\r\n");
}

TEST(Handshake, KeysAreSixteenRandomBytes) {
    const auto a = new_key();
    const auto b = new_key();
    // Two calls giving different keys shows they are not fixed.
    EXPECT_NE(a, b);
    unsigned char raw[32];
    ASSERT_EQ(a.size(), 24u);
    EXPECT_EQ(EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(a.data()), 24), 18);  // 16 and two pad bytes
    EXPECT_EQ(a.substr(22), "==");
}

TEST(Handshake, AcceptKeyOfTheProtocolsExample) {
    // The accept value for this key, which AnswerChecks below takes as the correct answer.
    EXPECT_EQ(accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(Handshake, AnswerChecks) {
    const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
    // Each answer paired with the expected error, or null where check_answer must accept it.
    // Header names match regardless of case, spacing after the colon is optional, and only the
    // accept header is required. A missing accept header reads as a mismatch. A non-101 status is
    // refused even with a correct key.
    const std::pair<std::string, const char*> cases[] = {
        {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n",
         nullptr},
        {"HTTP/1.1 101 OK\r\nsec-websocket-accept:s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n", nullptr},
        {"HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: AAAA\r\n\r\n",
         "WebSocket protocol error: Key mismatch in \"Sec-WebSocket-Accept\" header"},
        {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n",
         "WebSocket protocol error: Key mismatch in \"Sec-WebSocket-Accept\" header"},
        {"HTTP/1.1 403 Forbidden\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n", "HTTP error: 403 Forbidden"},
        {"HTTP/1.1 200 OK\r\n\r\n", "HTTP error: 200 OK"},
        {"HTTP/1.1 1010 Odd\r\n\r\n", "HTTP error: 1010 Odd"},
        {"SSH-2.0-OpenSSH\r\n\r\n", "WebSocket protocol error: the answer is not HTTP/1.x"},
    };
    for (const auto& [head, error] : cases) {
        const auto r = check_answer(head, key);
        if (error == nullptr) {
            EXPECT_TRUE(r) << head << r.error().display();
        } else {
            ASSERT_FALSE(r) << head;
            EXPECT_EQ(r.error().display(), error) << head;
        }
    }
}

TEST(FrameHeader, LengthsAndMasks) {
    struct Case {
        std::size_t length;
        bool masked;
        std::size_t header_size;
    };
    // The expected header sizes are 2 bytes up to 125, plus 2 for a 16-bit length at 126 to 65535,
    // or plus 8 for a 64-bit length from 65536, with 4 more when masked. So 65535 masked is 2+2+4
    // = 8 and 524289 masked is 2+8+4 = 14.
    const Case cases[] = {{0, false, 2}, {125, false, 2}, {126, false, 4}, {65535, true, 8}, {65536, false, 10},
                          {524289, true, 14}};
    for (const auto& c : cases) {
        std::string frame;
        const std::optional<MaskKey> mask = c.masked ? std::optional<MaskKey>(MaskKey{1, 2, 3, 4}) : std::nullopt;
        const std::string payload(c.length, 'p');
        append_frame(frame, Opcode::binary, true, payload, mask);
        ASSERT_EQ(frame.size(), c.header_size + c.length);
        // Every prefix shorter than the header asks for more.
        for (std::size_t cut = 0; cut < c.header_size; ++cut) EXPECT_FALSE(parse_header(std::string_view(frame).substr(0, cut)));
        const auto h = parse_header(frame);
        ASSERT_TRUE(h);
        EXPECT_TRUE(h->fin);
        EXPECT_EQ(h->opcode, static_cast<std::uint8_t>(Opcode::binary));
        EXPECT_EQ(h->length, c.length);
        EXPECT_EQ(h->header_size, c.header_size);
        EXPECT_EQ(h->mask.has_value(), c.masked);
        std::string body = frame.substr(c.header_size);
        // Masking is its own inverse, so applying the parsed key to the masked body gives back the
        // payload.
        if (h->mask) apply_mask(body.data(), body.size(), *h->mask);
        EXPECT_EQ(body, payload);
    }
}

TEST(FrameHeader, ControlBitsAsSent) {
    const auto h = parse_header(std::string("\x79\x00", 2));  // not final, reserved bits 111, ping
    ASSERT_TRUE(h);
    EXPECT_FALSE(h->fin);
    EXPECT_EQ(h->rsv, 7);
    EXPECT_TRUE(h->is_control());
}

}  // namespace
}  // namespace zuv::websocket::client

namespace zuv::websocket::client {
namespace {

// Builds a header without any wire bytes, so check_header can be given values an encoder would
// never produce, such as a length of UINT64_MAX.
FrameHeader header(std::uint8_t opcode, bool fin, std::uint64_t length, bool masked = false, std::uint8_t rsv = 0) {
    FrameHeader h;
    h.opcode = opcode;
    h.fin = fin;
    h.length = length;
    h.rsv = rsv;
    if (masked) h.mask = MaskKey{1, 2, 3, 4};
    return h;
}

TEST(CheckHeader, WhatTheReaderRefusesBeforeReadingAPayload) {
    const FrameLimits limits{524288, 524288};
    struct Case {
        const char* name;
        FrameHeader h;
        Role role;
        // Bytes already gathered for an unfinished message; nullopt means no message is in
        // progress.
        std::optional<std::uint64_t> partial;
        const char* error;  // null: accepted
    };
    // With 262144 already gathered, a 262144-byte continuation reaches exactly 524288 and passes,
    // while 262145 makes 524289 and is refused even though its fin is unset. The UINT64_MAX case
    // is refused with the frame's own length reported instead of a wrapped sum. A ping between
    // fragments is still allowed.
    const Case cases[] = {
        {"binary", header(2, true, 10), Role::client, std::nullopt, nullptr},
        {"largest message", header(2, true, 524288), Role::client, std::nullopt, nullptr},
        {"one byte more", header(2, true, 524289), Role::client, std::nullopt,
         "Space limit exceeded: Message too long: 524289 > 524288"},
        {"fragments up to the limit", header(0, true, 262144), Role::client, 262144, nullptr},
        {"fragments one past it", header(0, false, 262145), Role::client, 262144,
         "Space limit exceeded: Message too long: 524289 > 524288"},
        {"a length that would wrap the sum", header(0, true, UINT64_MAX), Role::client, 10,
         "Space limit exceeded: Message too long: 18446744073709551615 > 524288"},
        {"ping between fragments", header(9, true, 4), Role::client, 1000, nullptr},
        {"reserved bits", header(2, true, 1, false, 4), Role::client, std::nullopt,
         "WebSocket protocol error: Reserved bits are non-zero"},
        {"masked from the server", header(2, true, 1, true), Role::client, std::nullopt,
         "WebSocket protocol error: Received a masked frame from server"},
        {"unmasked from a client", header(2, true, 1), Role::server, std::nullopt,
         "WebSocket protocol error: Received an unmasked frame from client"},
        {"masked from a client", header(1, true, 1, true), Role::server, std::nullopt, nullptr},
        {"unknown data opcode", header(3, true, 1), Role::client, std::nullopt,
         "WebSocket protocol error: Unknown data frame type 3"},
        {"unknown control opcode", header(11, true, 1), Role::client, std::nullopt,
         "WebSocket protocol error: Unknown control frame type 11"},
        {"fragmented ping", header(9, false, 1), Role::client, std::nullopt, "WebSocket protocol error: Fragmented control frame"},
        {"ping of 126 bytes", header(9, true, 126), Role::client, std::nullopt,
         "WebSocket protocol error: Control frame too big (payload must be 125 bytes or less)"},
        {"continuation without a start", header(0, true, 1), Role::client, std::nullopt,
         "WebSocket protocol error: Continue frame but nothing to continue"},
        {"new message inside another", header(2, true, 1), Role::client, 5,
         "WebSocket protocol error: Received a new data frame while a message was unfinished"},
    };
    for (const auto& c : cases) {
        const auto refused = check_header(c.h, c.role, c.partial, limits);
        if (c.error == nullptr) {
            // An accepted header gives an empty result; on failure the message shows the
            // unexpected refusal.
            EXPECT_FALSE(refused) << c.name << ": " << refused->display();
        } else {
            ASSERT_TRUE(refused) << c.name;
            EXPECT_EQ(refused->display(), c.error) << c.name;
        }
    }
}

}  // namespace
}  // namespace zuv::websocket::client
