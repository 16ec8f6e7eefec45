// The router and the cross-origin layer through the real server over HTTP/1.1: which request
// reaches which answer, and the headers every answer carries.

#include "gateway/support.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zuv::gateway::test {
namespace {

// The vary value is expected on every answer, allowed origin or not, so a shared cache never
// serves one origin's answer to another.
constexpr const char* kVary = "origin, access-control-request-method, access-control-request-headers";

class RouterTest : public ::testing::Test {
protected:
    Gateway gateway;
};

struct RouteCase {
    std::string method;
    std::string target;
    int status;
    std::string allow;  // expected "allow" header; empty: none
    bool reaches_backend;
};

// Path matching is exact and case-sensitive, ignores the query string and rejects a trailing
// slash. A known path hit with the wrong method gets 405 and an allow header listing what it
// takes: GET,HEAD for vision reads, POST for nav and dxl commands.
TEST_F(RouterTest, PathsAndMethods) {
    const RouteCase cases[] = {
        {"GET", "/zuv-api/gateway/vis/camera_parameters", 200, "", true},
        {"GET", "/zuv-api/gateway/vis/camera_parameters?x=1&y", 200, "", true},  // query ignored
        {"GET", "/zuv-api/gateway/vis/camera_parameters/", 404, "", false},
        {"GET", "/zuv-api/gateway/VIS/camera_parameters", 404, "", false},
        {"GET", "/zuv-api/gateway/vis/Camera_Parameters", 404, "", false},
        {"GET", "/zuv-api/gateway/vis", 404, "", false},
        {"GET", "/zuv-api/gateway/vis/", 404, "", false},
        {"GET", "/zuv-api/gateway/dxl", 404, "", false},
        {"GET", "/", 404, "", false},
        {"POST", "/nowhere", 404, "", false},
        {"POST", "/zuv-api/gateway/vis/image", 405, "GET,HEAD", false},
        {"PUT", "/zuv-api/gateway/vis/image", 405, "GET,HEAD", false},
        {"DELETE", "/zuv-api/gateway/vis/image", 405, "GET,HEAD", false},
        {"GET", "/zuv-api/gateway/nav/cmd/land", 405, "POST", false},
        {"HEAD", "/zuv-api/gateway/nav/cmd/land", 405, "POST", false},
        {"GET", "/zuv-api/gateway/dxl/read_button", 405, "POST", false},
        {"HEAD", "/zuv-api/gateway/dxl/ping", 405, "POST", false},
        {"PATCH", "/zuv-api/gateway/dxl/write_ir_encoder_reset", 405, "POST", false},
    };
    std::size_t calls = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        const Reply r = send_once(gateway.address(), get(c.target, "Origin: http://localhost:5173\r\n", c.method),
                                 c.method == "HEAD");
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.header("allow"), c.allow);
        EXPECT_EQ(r.header("vary"), kVary);
        // The allowed origin is echoed on 404 and 405 answers too, not only on 200.
        EXPECT_EQ(r.header("access-control-allow-origin"), "http://localhost:5173");
        if (c.status != 200) {
            EXPECT_EQ(r.body, "");
        }
        if (c.reaches_backend) ++calls;
        EXPECT_EQ(gateway.vision().received().size() + gateway.nav().received().size(), calls);
    }
}

// HEAD runs the GET handler, so it counts as a backend call, yet it returns only headers. Its
// content-length still equals the length of the GET body.
TEST_F(RouterTest, HeadRunsTheGetHandlerAndSendsNoBody) {
    const Reply full = send_once(gateway.address(), get("/zuv-api/gateway/vis/image"));
    ASSERT_EQ(full.status, 200);
    EXPECT_EQ(full.body, R"({"data":[0,127,128,255],"height":2,"width":2})");
    Client client(gateway.address());
    client.send(get("/zuv-api/gateway/vis/image", "", "HEAD"));
    const Reply head = client.read(true);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-type"), "application/json");
    EXPECT_EQ(head.header("content-length"), std::to_string(full.body.size()));
    // The connection goes on with no body bytes in between.
    client.send(get("/zuv-api/gateway/vis/qrcodes"));
    EXPECT_EQ(client.read().body, R"({"codes":[{"data":"zuv","pos_x":-12,"pos_y":34}]})");
    // Three calls: the GET, the HEAD and the qrcodes read.
    EXPECT_EQ(gateway.vision().received().size(), 3u);
}

// A preflight is answered before routing, with 200, an empty body and the same allow-methods,
// allow-headers and max-age on every path, even unknown ones, and no backend is called.
TEST_F(RouterTest, OptionsIsAnsweredOnAnyPathWithoutAHandler) {
    struct Case {
        std::string target;
        std::string allow;
    };
    // Only a DXL route's own path names its method.
    const Case cases[] = {
        {"/zuv-api/gateway/dxl/read_button", "POST"},
        {"/zuv-api/gateway/nav/cmd/takeoff", ""},
        {"/zuv-api/gateway/vis/image", ""},
        {"/zuv-api/gateway/msp/status", ""},
        {"/zuv-api/gateway/msp/cmd/raw_rc", ""},
        {"/zuv-api/gateway/dxl", ""},
        {"/not/a/route", ""},
        {"/", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const Reply r = send_once(gateway.address(),
                                 get(c.target, "Origin: http://localhost\r\nAccess-Control-Request-Method: POST\r\n", "OPTIONS"));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "");
        EXPECT_EQ(r.header("access-control-allow-origin"), "http://localhost");
        EXPECT_EQ(r.header("access-control-allow-methods"), "GET,POST");
        EXPECT_EQ(r.header("access-control-allow-headers"), "content-type");
        EXPECT_EQ(r.header("access-control-max-age"), "3600");
        EXPECT_EQ(r.header("vary"), kVary);
        // has checks that the header is present, which header alone cannot tell apart from an
        // empty value.
        EXPECT_EQ(r.has("allow"), !c.allow.empty());
        EXPECT_EQ(r.header("allow"), c.allow);
    }
    EXPECT_TRUE(gateway.nav().received().empty());
    EXPECT_TRUE(gateway.vision().received().empty());
}

// For an allowed origin, allow-origin echoes it on every status from 200 through 421. A look-alike
// host or the literal "null" never gets it, but vary is sent either way.
TEST_F(RouterTest, AllowOriginOnEveryStatusOnlyForLoopbackPages) {
    struct Case {
        std::string request;
        int status;
    };
    const auto with = [](const std::string& origin) { return "Origin: " + origin + "\r\n"; };
    for (const std::string origin : {"http://127.0.0.1:8080", "http://localhost.attacker.example", "null"}) {
        // Only the loopback page is allowed; the other two are refused by allow_origin.
        const bool allowed = origin == "http://127.0.0.1:8080";
        const Case cases[] = {
            {get("/zuv-api/gateway/vis/blobs", with(origin)), 200},
            {get("/missing", with(origin)), 404},
            {get("/zuv-api/gateway/nav/cmd/yaw", with(origin)), 405},
            {post("/zuv-api/gateway/nav/cmd/yaw", "{}", "text/plain", with(origin)), 415},
            {post("/zuv-api/gateway/nav/cmd/yaw", "{", "application/json", with(origin)), 400},
            {post("/zuv-api/gateway/nav/cmd/yaw", "{\"data\":-1}", "application/json", with(origin)), 422},
            {post("/zuv-api/gateway/nav/cmd/yaw", std::string(2097153, ' '), "application/json", with(origin)), 413},
            {get("/zuv-api/gateway/dxl/nothing", with(origin) + "Host: attacker.example\r\n"), 400},  // two Hosts
            {"GET /zuv-api/gateway/vis/blobs HTTP/1.1\r\nHost: attacker.example\r\n" + with(origin) + "\r\n", 421},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(origin + " " + c.request.substr(0, 60));
            const Reply r = send_once(gateway.address(), c.request);
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.header("vary"), kVary);
            EXPECT_EQ(r.has("access-control-allow-origin"), allowed);
            if (allowed) {
                EXPECT_EQ(r.header("access-control-allow-origin"), origin);
            }
        }
    }
    // Without an Origin the request is served and gets no allow-origin.
    const Reply plain = send_once(gateway.address(), get("/zuv-api/gateway/vis/blobs"));
    EXPECT_EQ(plain.status, 200);
    EXPECT_FALSE(plain.has("access-control-allow-origin"));
}

TEST_F(RouterTest, HostNamingAnotherSiteReachesNoBackend) {
    struct Case {
        std::string host_line;  // empty: no Host header (HTTP/1.0)
        int status;
    };
    const Case cases[] = {
        {"Host: localhost\r\n", 200},
        {"Host: localhost:50061\r\n", 200},
        {"Host: 127.0.0.1:50061\r\n", 200},
        {"Host: [::1]:50061\r\n", 200},
        {"", 200},
        {"Host: attacker.example\r\n", 421},
        {"Host: attacker.example:50061\r\n", 421},
        {"Host: localhost.attacker.example\r\n", 421},
        {"Host: 10.213.47.100:50061\r\n", 421},
    };
    std::size_t calls = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host_line);
        // Only an absent Host line switches the request to HTTP/1.0, since HTTP/1.1 requires Host;
        // the request is still served.
        const std::string version = c.host_line.empty() ? "HTTP/1.0" : "HTTP/1.1";
        const Reply r = send_once(gateway.address(), "POST /zuv-api/gateway/nav/cmd/land " + version + "\r\n" + c.host_line +
                                                        "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
        EXPECT_EQ(r.status, c.status);
        if (c.status == 421) {
            EXPECT_EQ(r.body, "");
        }
        if (c.status == 200) ++calls;
        // The count rises only on 200, so any 421 that reached the backend would show here.
        EXPECT_EQ(gateway.nav().received().size(), calls);
    }
}

}  // namespace
}  // namespace zuv::gateway::test
