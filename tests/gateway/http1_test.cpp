// HTTP/1.1 request framing as RFC 9112 asks it of a server: absolute-form targets, the Host
// header, and transfer codings. What a well-formed request gets is unchanged by these rules.

#include "gateway/support.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zuv::gateway::test {
namespace {

constexpr const char* kBlobs = R"({"blobs":[{"contour":[{"x":4,"y":5}],"id":1,"pos_x":5,"pos_y":6,"size":3.0}]})";

class Http1Test : public ::testing::Test {
protected:
    Gateway gateway;
};

struct TargetCase {
    std::string request;
    int status;
    bool reaches_backend;
};

// Section 3.2.2: a server accepts the absolute form, routes it by its path and takes the host
// from the target's authority, whatever the Host header says.
TEST_F(Http1Test, AbsoluteFormIsRoutedByItsPathAndJudgedByItsAuthority) {
    const std::string port = std::to_string(gateway.address().port());
    const auto get = [](const std::string& target, const std::string& host = "localhost") {
        return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://localhost\r\n\r\n";
    };
    const TargetCase cases[] = {
        {get("http://[::1]:" + port + "/zuv-api/gateway/vis/blobs", "[::1]:" + port), 200, true},
        {get("http://localhost/zuv-api/gateway/vis/blobs?x=1"), 200, true},
        {get("HTTP://LocalHost:" + port + "/zuv-api/gateway/vis/blobs"), 200, true},
        {get("https://127.0.0.1/zuv-api/gateway/vis/blobs"), 200, true},
        // The authority decides, not the Host header.
        {get("http://localhost/zuv-api/gateway/vis/blobs", "attacker.example"), 200, true},
        {get("http://attacker.example/zuv-api/gateway/vis/blobs"), 421, false},
        {get("http://attacker.example:" + port + "/zuv-api/gateway/vis/blobs", "[::1]:" + port), 421, false},
        {get("ftp://localhost/zuv-api/gateway/vis/blobs"), 421, false},
        // Paths as in the origin form.
        {get("http://localhost/zuv-api/gateway/vis/blobs/"), 404, false},
        {get("http://localhost"), 404, false},
        {get("http://localhost?/zuv-api/gateway/vis/blobs"), 404, false},
        {get("http://localhost/zuv-api/gateway/nav/cmd/land"), 405, false},
        // No host, or credentials in the authority: not a target this server takes.
        {get("http:///zuv-api/gateway/vis/blobs"), 400, false},
        {get("http://user@localhost/zuv-api/gateway/vis/blobs"), 400, false},
        {"POST http://localhost/zuv-api/gateway/nav/cmd/land HTTP/1.1\r\nHost: localhost\r\n"
         "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}",
         200, true},
        {"OPTIONS http://localhost/zuv-api/gateway/nav/cmd/land HTTP/1.1\r\nHost: localhost\r\n\r\n", 200, false},
    };
    std::size_t calls = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.substr(0, c.request.find('\r')));
        const Reply r = send_once(gateway.address(), c.request);
        EXPECT_EQ(r.status, c.status);
        if (c.status == 200 && c.request.starts_with("GET")) {
            EXPECT_EQ(r.body, kBlobs);
        }
        if (c.status != 200) {
            EXPECT_EQ(r.body, "");
        }
        if (c.reaches_backend) ++calls;
        EXPECT_EQ(gateway.vision().received().size() + gateway.nav().received().size(), calls);
    }
}

struct FramingCase {
    std::string name;
    std::string head_lines;  // between the request line and the blank line
    std::string body;
    int status;
};

// Section 3.2: an HTTP/1.1 request without a Host header, or any request with more than one,
// gets 400. Section 6.1: a transfer coding the server does not know gets 501. Either way the
// request's length cannot be trusted, so the connection closes after the answer.
TEST_F(Http1Test, HostAndTransferCodingRules) {
    const std::string json = "Content-Type: application/json\r\n";
    const FramingCase cases[] = {
        {"host once", "Host: [::1]\r\n" + json + "Content-Length: 2\r\n", "{}", 200},
        {"no host", json + "Content-Length: 2\r\n", "{}", 400},
        {"two hosts", "Host: [::1]\r\nHost: evil.example\r\n" + json + "Content-Length: 2\r\n", "{}", 400},
        {"the same host twice", "Host: localhost\r\nHost: localhost\r\n" + json + "Content-Length: 2\r\n", "{}", 400},
        {"chunked", "Host: localhost\r\n" + json + "Transfer-Encoding: chunked\r\n", "2\r\n{}\r\n0\r\n\r\n", 200},
        {"chunked in capitals", "Host: localhost\r\n" + json + "Transfer-Encoding: Chunked\r\n", "2\r\n{}\r\n0\r\n\r\n", 200},
        {"gzip then chunked", "Host: localhost\r\n" + json + "Transfer-Encoding: gzip, chunked\r\n",
         "2\r\n{}\r\n0\r\n\r\n", 501},
        {"gzip alone", "Host: localhost\r\n" + json + "Transfer-Encoding: gzip\r\n", "{}", 501},
        {"chunked then gzip", "Host: localhost\r\n" + json + "Transfer-Encoding: chunked, gzip\r\n", "{}", 501},
        {"identity", "Host: localhost\r\n" + json + "Transfer-Encoding: identity\r\n", "{}", 501},
        {"chunked twice", "Host: localhost\r\n" + json + "Transfer-Encoding: chunked, chunked\r\n",
         "2\r\n{}\r\n0\r\n\r\n", 501},
        {"two header lines", "Host: localhost\r\n" + json + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
         "2\r\n{}\r\n0\r\n\r\n", 501},
    };
    std::size_t calls = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(gateway.address());
        client.send("POST /zuv-api/gateway/nav/cmd/land HTTP/1.1\r\nOrigin: http://localhost\r\n" + c.head_lines +
                    "\r\n" + c.body);
        const Reply r = client.read();
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.header("access-control-allow-origin"), "http://localhost");
        if (c.status == 200) {
            ++calls;
            client.send("GET /zuv-api/gateway/vis/blobs HTTP/1.1\r\nHost: localhost\r\n\r\n");
            EXPECT_EQ(client.read().body, kBlobs);
        } else {
            EXPECT_EQ(r.body, "");
            EXPECT_EQ(r.header("connection"), "close");
            EXPECT_TRUE(client.closed_by_peer());
        }
        EXPECT_EQ(gateway.nav().received().size(), calls);
    }
    // A request line of HTTP/1.0 may leave the Host out, but not give it twice.
    EXPECT_EQ(send_once(gateway.address(), "GET /zuv-api/gateway/vis/blobs HTTP/1.0\r\n\r\n").status, 200);
    EXPECT_EQ(send_once(gateway.address(), "GET /zuv-api/gateway/vis/blobs HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n").status,
              400);
    // A GET is held to the same rules: its length is as unknown.
    EXPECT_EQ(send_once(gateway.address(), "GET /zuv-api/gateway/vis/blobs HTTP/1.1\r\n\r\n").status, 400);
    EXPECT_EQ(send_once(gateway.address(),
                        "GET /zuv-api/gateway/vis/blobs HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: gzip\r\n\r\n")
                  .status,
              501);
    EXPECT_EQ(gateway.vision().received().size(), calls + 1);
}

}  // namespace
}  // namespace zuv::gateway::test
