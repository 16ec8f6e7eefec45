// HTTP/2 with prior knowledge on the gateway's one port, and HTTP/1.1, driven by curl: a client
// written by others.

#include "gateway/support.hpp"

#include "nav.pb.h"
#include "proto/codec.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace zuv::gateway::test {
namespace {

struct CurlReply {
    int status = 0;
    std::string version;
    std::string body;
    std::string headers;  // lower case
    std::string error;    // curl's own account of a failure
};

class CurlTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("gateway_curl_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string file(const std::string& name, const std::string& content) {
        const auto path = dir_ / name;
        std::ofstream(path, std::ios::binary) << content;
        return path.string();
    }

    // `args` go to curl as they are; the body, headers and curl's errors come back through files.
    // The time limit leaves room for a loaded machine running sanitized builds side by side.
    CurlReply curl(const std::string& args, const std::string& path) {
        const auto body = (dir_ / "body").string();
        const auto headers = (dir_ / "headers").string();
        const auto errors = (dir_ / "errors").string();
        std::filesystem::remove(body);
        const std::string out = run_command("curl -s -S --max-time 30 -o " + body + " -D " + headers +
                                            " -w '%{http_code} %{http_version}' " + args + " '" + gateway.url(path) +
                                            "' 2>" + errors);
        CurlReply r;
        const auto blank = out.find(' ');
        if (blank != std::string::npos) {
            r.status = std::atoi(out.substr(0, blank).c_str());
            r.version = out.substr(blank + 1);
        }
        std::ifstream b(body, std::ios::binary);
        r.body.assign(std::istreambuf_iterator<char>(b), {});
        std::ifstream h(headers, std::ios::binary);
        r.headers.assign(std::istreambuf_iterator<char>(h), {});
        for (auto& c : r.headers) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::ifstream e(errors, std::ios::binary);
        r.error.assign(std::istreambuf_iterator<char>(e), {});
        if (r.status == 0) ADD_FAILURE() << "curl " << args << " " << path << " got no answer: " << r.error;
        return r;
    }

    Gateway gateway;
    std::filesystem::path dir_;
};

std::string takeoff_bytes(float data) {
    nav::AltitudeData m;
    m.set_data(data);
    return proto::encode(m);
}

TEST_F(CurlTest, BothProtocolsServeTheSameRoutes) {
    for (const std::string protocol : {"--http1.1", "--http2-prior-knowledge"}) {
        SCOPED_TRACE(protocol);
        const auto params = curl(protocol + " -H 'Origin: http://localhost:5173'", "/zuv-api/gateway/vis/camera_parameters");
        EXPECT_EQ(params.status, 200);
        EXPECT_EQ(params.version, protocol == "--http1.1" ? "1.1" : "2");
        EXPECT_EQ(params.body,
                  R"({"brightness":1.0,"contrast":0.5,"fps":30,"height":480,"intrinsics":{"cx":320,"cy":240,"distortion":[0.5],"fx":600,"fy":600},"saturation":0.25,"width":640})");
        EXPECT_NE(params.headers.find("access-control-allow-origin: http://localhost:5173"), std::string::npos);

        const auto takeoff = curl(protocol + " -H 'Content-Type: application/json' --data-binary '{\"data\": 1.5}'",
                                  "/zuv-api/gateway/nav/cmd/takeoff");
        EXPECT_EQ(takeoff.status, 200);
        EXPECT_EQ(takeoff.body, R"({"status":"accepted"})");
        EXPECT_EQ(gateway.nav().received().back().request, takeoff_bytes(1.5f));

        // curl -I prints the head where the body would go: the length is there, no JSON.
        const auto head = curl(protocol + " -I", "/zuv-api/gateway/vis/image");
        EXPECT_EQ(head.status, 200);
        EXPECT_NE(head.headers.find("content-length: 45\r\n"), std::string::npos);
        EXPECT_EQ(head.body.find('{'), std::string::npos);

        EXPECT_EQ(curl(protocol + " -H 'Content-Type: text/plain' --data-binary '{}'", "/zuv-api/gateway/nav/cmd/land").status,
                  415);
        EXPECT_EQ(curl(protocol, "/zuv-api/gateway/nav/cmd/land").status, 405);
        EXPECT_EQ(curl(protocol, "/zuv-api/gateway/nav/cmd/land/").status, 404);
        EXPECT_EQ(curl(protocol + " -H 'Host: attacker.example'", "/zuv-api/gateway/vis/image").status, 421);
        const auto options = curl(protocol + " -X OPTIONS", "/zuv-api/gateway/dxl/ping");
        EXPECT_EQ(options.status, 200);
        EXPECT_NE(options.headers.find("allow: post"), std::string::npos);
    }
}

// An answer given from the request's head, while the client is still sending its body. curl 7.88
// (Debian 12's) fails a transfer whose stream is reset before its upload is done ("Stream error
// in the HTTP/2 framing layer"), even with NO_ERROR after a complete answer; the rest of such a
// body is read and dropped instead, and curl shows the answer.
TEST_F(CurlTest, EarlyAnswersReachCurlOverHttp2) {
    struct Answer {
        std::string name;
        std::string path;
        std::string args;
        int status;
        std::string body;
        std::size_t smallest;  // bodies below this size do not draw this answer
    };
    const Answer answers[] = {
        {"foreign host", "/zuv-api/gateway/nav/cmd/land", "-H 'Host: attacker.example' -H 'Content-Type: application/json'",
         421, "", 0},
        {"too large", "/zuv-api/gateway/nav/cmd/land", "-H 'Content-Type: application/json'", 413,
         "Failed to buffer the request body: length limit exceeded", 2097153},
        {"not json", "/zuv-api/gateway/nav/cmd/land", "-H 'Content-Type: text/plain'", 415,
         "Expected request with `Content-Type: application/json`", 0},
        {"wrong method", "/zuv-api/gateway/vis/image", "-H 'Content-Type: application/json'", 405, "", 0},
        {"no route", "/zuv-api/gateway/vis/none", "-H 'Content-Type: application/json'", 404, "", 0},
    };
    for (const std::size_t size : {std::size_t{10}, std::size_t{65536}, std::size_t{2097153}}) {
        const auto data = file("body" + std::to_string(size), std::string(size, ' '));
        for (const auto& a : answers) {
            if (size < a.smallest) continue;
            for (const std::string length : {"", " -H 'Content-Length:'"}) {
                SCOPED_TRACE(a.name + ", " + std::to_string(size) + " bytes" + (length.empty() ? "" : ", no length"));
                const auto r = curl("--http2-prior-knowledge " + a.args + length + " --data-binary @" + data, a.path);
                EXPECT_EQ(r.status, a.status) << r.error;
                EXPECT_EQ(r.version, "2");
                EXPECT_EQ(r.body, a.body);
                EXPECT_EQ(r.error, "");
            }
        }
    }
    EXPECT_TRUE(gateway.nav().received().empty());
    EXPECT_TRUE(gateway.vision().received().empty());
}

TEST_F(CurlTest, EarlyAnswersOverHttp2) {
    // The same through nghttp, which sends its whole upload whatever the answer.
    std::string at_limit = R"({"data":1.5})";
    at_limit.resize(2097152, ' ');
    const auto exact = file("exact.json", at_limit);
    const auto over = file("over.json", at_limit + " ");
    const auto nghttp = [&](const std::string& data, const std::string& type = "application/json") {
        return run_command("timeout 30 nghttp -v -H 'content-type: " + type + "' -d " + data + " '" +
                           gateway.url("/zuv-api/gateway/nav/cmd/takeoff") + "'");
    };
    EXPECT_NE(nghttp(exact).find(":status: 200"), std::string::npos);
    const auto refused = nghttp(over);
    EXPECT_NE(refused.find(":status: 413"), std::string::npos) << refused.substr(0, 2000);
    EXPECT_NE(refused.find("Failed to buffer the request body: length limit exceeded"), std::string::npos);
    const auto unsupported = nghttp(exact, "text/plain");
    EXPECT_NE(unsupported.find(":status: 415"), std::string::npos) << unsupported.substr(0, 2000);
    EXPECT_NE(unsupported.find("Expected request with `Content-Type: application/json`"), std::string::npos);
    EXPECT_EQ(gateway.nav().received().size(), 1u);
}

}  // namespace
}  // namespace zuv::gateway::test
