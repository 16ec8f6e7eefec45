// Request bodies through the real server: the content type, the size limit after de-chunking,
// 100-continue, the JSON rejections, and bodies nobody reads.

#include "gateway/support.hpp"

#include "nav.pb.h"
#include "proto/codec.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zuv::gateway::test {
namespace {

// The takeoff route is the default target; the other nav and vision routes appear inline in the
// cases.
constexpr const char* kTakeoff = "/zuv-api/gateway/nav/cmd/takeoff";
// kUnsupported and kTooLarge are the exact plain-text bodies the gateway must send with its 415
// and 413 answers.
constexpr const char* kUnsupported = "Expected request with `Content-Type: application/json`";
constexpr const char* kTooLarge = "Failed to buffer the request body: length limit exceeded";

// Builds the bytes the nav backend should receive for a takeoff at this altitude. Expected
// requests are then compared with the protobuf encoding instead of hand-written bytes.
std::string takeoff_bytes(float data) {
    nav::AltitudeData m;
    m.set_data(data);
    return proto::encode(m);
}

// {"data":1.5} padded with blanks to exactly `size` bytes.
std::string padded_body(std::size_t size) {
    std::string body = R"({"data":1.5})";
    // Padding with spaces only adds trailing JSON whitespace, so the body still parses as data 1.5
    // at any size of 12 or more; a smaller size would cut the object short.
    body.resize(size, ' ');
    return body;
}

// Frames body in chunked transfer encoding: each piece gets its length in hex and CRLF, then a
// zero-length chunk ends it. For example, "abcde" with chunk 2 becomes
// "2\r\nab\r\n2\r\ncd\r\n1\r\ne\r\n0\r\n\r\n".
std::string chunked(std::string_view body, std::size_t chunk) {
    std::string out;
    char line[32];
    for (std::size_t at = 0; at < body.size(); at += chunk) {
        // substr clamps the last piece to whatever bytes remain, so the size need not be a
        // multiple of chunk.
        const auto part = body.substr(at, chunk);
        std::snprintf(line, sizeof line, "%zx\r\n", part.size());
        out += line;
        out += part;
        out += "\r\n";
    }
    return out + "0\r\n\r\n";
}

// Each test gets a fresh Gateway, so the recorded backend calls start empty in every test.
class ExtractionTest : public ::testing::Test {
protected:
    Gateway gateway;
};

TEST_F(ExtractionTest, ContentTypes) {
    struct Case {
        std::string headers;  // Content-Type lines as sent
        int status;
    };
    // application/json is accepted with parameters, in any letter case, and as a +json suffix.
    // Near misses, a missing header and trailing non-ASCII bytes get 415. With two headers only
    // the first counts.
    const Case cases[] = {
        {"Content-Type: application/json\r\n", 200},
        {"Content-Type: application/json; charset=utf-8\r\n", 200},
        {"Content-Type: APPLICATION/JSON\r\n", 200},
        {"Content-Type: application/vnd.example+json\r\n", 200},
        {"Content-Type: text/json\r\n", 415},
        {"Content-Type: application/jsonp\r\n", 415},
        {"Content-Type: application/json+x\r\n", 415},
        {"Content-Type: application/json+\r\n", 415},
        {"", 415},
        {"Content-Type: application/json\xc3\xa9\r\n", 415},
        {"Content-Type: text/plain\r\nContent-Type: application/json\r\n", 415},  // the first header wins
        {"Content-Type: application/json\r\nContent-Type: text/plain\r\n", 200},
    };
    // Counts accepted cases so that the check after each one proves rejected requests never
    // reached the nav backend.
    std::size_t calls = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headers);
        const Reply r = send_once(gateway.address(), post(kTakeoff, R"({"data":2})", "", c.headers));
        EXPECT_EQ(r.status, c.status);
        if (c.status == 415) {
            EXPECT_EQ(r.body, kUnsupported);
            EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
        } else {
            EXPECT_EQ(r.body, R"({"status":"accepted"})");
            EXPECT_EQ(r.header("content-type"), "application/json");
            ++calls;
        }
        // ASSERT stops the loop at the first mismatch, because every later count would be off by
        // the same amount.
        ASSERT_EQ(gateway.nav().received().size(), calls);
    }
    // Every case sent {"data":2}, so each recorded call must equal the encoding of 2.0.
    for (const auto& call : gateway.nav().received()) EXPECT_EQ(call.request, takeoff_bytes(2.0f));
}

TEST_F(ExtractionTest, JsonRejectionsAndWorkedExamples) {
    struct Case {
        std::string path;
        std::string body;
        int status;
        std::string text;  // for 200: the request bytes the backend gets
    };
    const std::string parse = "Failed to parse the request body as JSON: ";
    const std::string shape = "Failed to deserialize the JSON body into the target type: ";
    nav::Vector2 velocity;
    velocity.set_x(0.5f);
    velocity.set_y(-0.5f);
    nav::Yaw yaw;
    yaw.set_data(4294967295u);
    // Broken JSON syntax gets 400 and well-formed JSON of the wrong shape gets 422. Arrays fill
    // fields by position, so "[2.5]" sets data. "{}" and "[]" leave the field at its default,
    // which encodes to no bytes. An empty text on a rejection means the body is not checked.
    const Case cases[] = {
        {kTakeoff, "", 400, parse + "EOF while parsing a value at line 1 column 0"},
        {kTakeoff, "5", 422, shape + "invalid type: integer `5`, expected struct AltitudeData at line 1 column 1"},
        {kTakeoff, "{} x", 400, parse + "trailing characters at line 1 column 4"},
        {kTakeoff, R"({"data":"1"})", 422, shape + "data: invalid type: string \"1\", expected f32 at line 1 column 11"},
        {kTakeoff, R"({"data":1,"data":2})", 422, shape + "duplicate field `data` at line 1 column 16"},
        {kTakeoff, R"({"data": 1.5})", 200, takeoff_bytes(1.5f)},
        {kTakeoff, "[2.5]", 200, takeoff_bytes(2.5f)},
        {kTakeoff, "{}", 200, ""},
        {kTakeoff, "[]", 200, ""},
        // Beyond the f32 range: refused rather than sent as an infinity.
        {kTakeoff, R"({"data":1e39})", 422, ""},
        {"/zuv-api/gateway/nav/cmd/yaw", R"({"data": -90})", 422,
         shape + "data: invalid value: integer `-90`, expected u32 at line 1 column 12"},
        {"/zuv-api/gateway/nav/cmd/yaw", R"({"data": 90.5})", 422,
         shape + "data: invalid type: floating point `90.5`, expected u32 at line 1 column 13"},
        {"/zuv-api/gateway/nav/cmd/yaw", R"({"data": 4294967295})", 200, proto::encode(yaw)},
        {"/zuv-api/gateway/nav/cmd/velocity", "[0.5, -0.5]", 200, proto::encode(velocity)},
        {"/zuv-api/gateway/nav/cmd/move", "[1, 2, 3, 4]", 400, parse + "trailing characters at line 1 column 11"},
        {"/zuv-api/gateway/nav/cmd/land", "null", 422, shape + "invalid type: null, expected struct Land at line 1 column 4"},
        {"/zuv-api/gateway/nav/cmd/land", "[0]", 400, parse + "trailing characters at line 1 column 2"},
        {"/zuv-api/gateway/nav/cmd/land", R"({"a":1,"a":2})", 200, ""},
    };
    // Number of backend calls expected so far; it grows only on 200 cases.
    std::size_t calls = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.body);
        const Reply r = send_once(gateway.address(), post(c.path, c.body));
        EXPECT_EQ(r.status, c.status);
        if (c.status == 200) {
            // Forwarding to the backend may finish after the reply, so this waits up to five
            // seconds for the call count to reach calls before inspecting the last call.
            ASSERT_TRUE(gateway.nav().wait_for_calls(++calls, std::chrono::seconds(5)));
            EXPECT_EQ(gateway.nav().received().back().request, c.text);
        } else {
            if (!c.text.empty()) {
                EXPECT_EQ(r.body, c.text);
            }
            EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
            // A rejected body must leave the backend call count unchanged.
            EXPECT_EQ(gateway.nav().received().size(), calls);
        }
    }
}

TEST_F(ExtractionTest, SizeLimitCountsTheBodyAfterDechunking) {
    struct Case {
        std::string name;
        std::size_t size;
        bool chunks;
        int status;
    };
    // 2097152 bytes is 2 MiB. The cases on either side of it, in both framings, show that the
    // limit counts decoded body bytes and not the chunk length lines.
    const Case cases[] = {
        {"content-length at the limit", 2097152, false, 200},
        {"content-length one over", 2097153, false, 413},
        {"chunked at the limit", 2097152, true, 200},
        {"chunked one over", 2097153, true, 413},
    };
    std::size_t calls = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body = padded_body(c.size);
        // The chunked request is written out by hand with Transfer-Encoding and no Content-Length,
        // so only the chunk framing marks where the body ends.
        const std::string request =
            c.chunks ? "POST " + std::string(kTakeoff) +
                           " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                           "Transfer-Encoding: chunked\r\n\r\n" + chunked(body, 65536)
                     : post(kTakeoff, body);
        const Reply r = send_once(gateway.address(), request);
        EXPECT_EQ(r.status, c.status);
        if (c.status == 413) {
            EXPECT_EQ(r.body, kTooLarge);
        } else {
            ++calls;
            // The padded body still decodes to data 1.5, so the forwarded request equals the
            // encoding of 1.5.
            EXPECT_EQ(gateway.nav().received().back().request, takeoff_bytes(1.5f));
        }
        EXPECT_EQ(gateway.nav().received().size(), calls);
    }
}

TEST_F(ExtractionTest, UnsupportedTypeIsAnsweredBeforeTheBodyIsSent) {
    Client client(gateway.address());
    // The body is announced but never sent: the answer cannot have waited for it.
    client.send("POST /zuv-api/gateway/nav/cmd/takeoff HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/plain\r\n"
                "Content-Length: 10\r\n\r\n");
    // The read happens before any body byte is sent, so the 415 must rest on the headers alone.
    const Reply r = client.read();
    EXPECT_EQ(r.status, 415);
    EXPECT_EQ(r.body, kUnsupported);
    // Then the 10 body bytes are dropped, not taken for a request, and the connection goes on.
    client.send("0123456789");
    client.send(get("/zuv-api/gateway/vis/qrcodes"));
    // A 200 here shows that the ten bytes were drained as the first request's body and did not
    // break the framing of the next request.
    EXPECT_EQ(client.read().status, 200);
}

TEST_F(ExtractionTest, ContinueOnlyAfterTheContentTypePassed) {
    {
        Client client(gateway.address());
        client.send("POST /zuv-api/gateway/nav/cmd/takeoff HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/plain\r\n"
                    "Expect: 100-continue\r\nContent-Length: 12\r\n\r\n");
        const Reply r = client.read();
        EXPECT_EQ(r.status, 415);  // no 100 Continue before it
        // The client may hold the body back; the connection ends instead of waiting for it.
        EXPECT_TRUE(client.closed_by_peer());
    }
    {
        Client client(gateway.address());
        client.send("POST /zuv-api/gateway/nav/cmd/takeoff HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                    "Expect: 100-continue\r\nContent-Length: 12\r\n\r\n");
        // The interim 100 Continue is read as a Reply of its own, and the body goes out only after
        // it.
        const Reply interim = client.read();
        EXPECT_EQ(interim.status, 100);
        client.send(R"({"data":1.5})");
        const Reply r = client.read();
        EXPECT_EQ(r.status, 200);
        // Checking the last call proves the body sent after the interim reply was forwarded as
        // takeoff 1.5.
        EXPECT_EQ(gateway.nav().received().back().request, takeoff_bytes(1.5f));
    }
}

TEST_F(ExtractionTest, BodiesNobodyReadsAreNotTakenForTheNextRequest) {
    Client client(gateway.address());
    // A GET with a body whose bytes look like a request of their own, then a real second request.
    const std::string smuggled = get("/zuv-api/gateway/vis/image");
    client.send("GET /zuv-api/gateway/vis/blobs HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
                std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled);
    client.send(get("/zuv-api/gateway/vis/qrcodes"));
    // Answers come in order, blobs then QR codes. The call list has exactly two entries, so the
    // embedded image request never ran.
    EXPECT_EQ(client.read().body, R"({"blobs":[{"contour":[{"x":4,"y":5}],"id":1,"pos_x":5,"pos_y":6,"size":3.0}]})");
    EXPECT_EQ(client.read().body, R"({"codes":[{"data":"zuv","pos_x":-12,"pos_y":34}]})");
    const auto calls = gateway.vision().received();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].method, "GetBlobs");
    EXPECT_EQ(calls[1].method, "GetQRCodes");

    // After a 404 and a 405 likewise; pipelined, all in one write.
    Client pipelined(gateway.address());
    // Three requests go out in one write, and the bodies of the 404 and 405 must be skipped to
    // find the start of the third.
    pipelined.send(post("/missing", smuggled) + post("/zuv-api/gateway/vis/image", smuggled) +
                   get("/zuv-api/gateway/vis/arucos"));
    EXPECT_EQ(pipelined.read().status, 404);
    EXPECT_EQ(pipelined.read().status, 405);
    EXPECT_EQ(pipelined.read().status, 200);
    // This is two calls from the first client plus GetArucos, so neither smuggled body ran here
    // either.
    EXPECT_EQ(gateway.vision().received().size(), 3u);
    EXPECT_EQ(gateway.vision().received().back().method, "GetArucos");

    // A large unread body ends the connection after the answer.
    Client large(gateway.address());
    // A 100000-byte body that no route reads; the gateway answers and then closes instead of
    // draining it.
    large.send(post("/missing", std::string(100000, 'x')));
    const Reply r = large.read();
    EXPECT_EQ(r.status, 404);
    EXPECT_TRUE(large.closed_by_peer());
}

TEST_F(ExtractionTest, UpgradeToH2cIsIgnored) {
    const Reply r = send_once(gateway.address(), get("/zuv-api/gateway/vis/qrcodes",
                                                    "Connection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n"
                                                    "HTTP2-Settings: AAMAAABkAARAAAAAAAIAAAAA\r\n"));
    EXPECT_EQ(r.status, 200);
    // The answer stays HTTP/1.1 (version 11): the Upgrade request is served as an ordinary GET.
    EXPECT_EQ(r.version, 11u);
}

}  // namespace
}  // namespace zuv::gateway::test
