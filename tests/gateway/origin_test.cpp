// Which browser origins may read the gateway's answers and which Host values reach it at all.

#include "gateway/origin.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zuv::gateway {
namespace {

struct Case {
    std::string value;
    bool allowed;
};

TEST(AllowOrigin, LoopbackPagesOnlyWithTheWholeValueChecked) {
    const Case cases[] = {
        {"http://localhost:5173", true},
        {"http://localhost", true},
        {"http://127.0.0.1:8080", true},
        {"http://127.0.0.1", true},
        {"http://127.0.0.10", true},  // still in 127.0.0.0/8
        {"http://127.255.255.254:1", true},
        {"http://[::1]:3000", true},
        {"http://[::1]", true},
        {"http://localhost:65535", true},
        {"http://localhost:99999", true},  // five digits, as the rule says
        // Look-alikes a prefix test would admit: any web page could drive the motors.
        {"http://localhostx", false},
        {"http://localhost.attacker.example", false},
        {"http://localhostattacker.com", false},
        {"http://127.0.0.1.attacker.example", false},
        {"http://[::1].attacker.example", false},
        {"http://localhost:5173.attacker.example", false},
        {"http://localhost:5173/", false},
        {"http://localhost/path", false},
        {"http://localhost:", false},
        {"http://localhost:123456", false},
        {"http://localhost:-1", false},
        {"http://localhost@attacker.example", false},
        {"http://127.0.0.01", false},
        {"http://127.0.0", false},
        {"http://127.0.0.1.1", false},
        {"http://127.0.0.256", false},
        {"http://128.0.0.1", false},
        {"http://0.0.0.0", false},
        {"https://localhost", false},
        {"HTTP://localhost", false},
        {"http://LOCALHOST", false},
        {"http://[::1", false},
        {"http://[::2]", false},
        {"null", false},
        {"", false},
        {"http://", false},
    };
    // Streaming c.value into the assertion names the failing input, because a plain loop gives no
    // other clue about which row broke.
    for (const auto& c : cases) EXPECT_EQ(allow_origin(c.value), c.allowed) << c.value;
}

// Unlike origins, Host values carry no scheme and match case-insensitively, as LOCALHOST shows.
// Any 127.x.y.z or [::1], with or without a port, counts as this machine, while another network
// address or a trailing colon with no port is refused.
TEST(HostAllowed, OnlyNamesOfThisMachine) {
    const Case cases[] = {
        {"localhost", true},
        {"localhost:50061", true},
        {"LOCALHOST:50061", true},
        {"127.0.0.1", true},
        {"127.0.0.1:50061", true},
        {"127.1.2.3:80", true},
        {"[::1]", true},
        {"[::1]:50061", true},
        {"attacker.example", false},
        {"attacker.example:50061", false},
        {"localhost.attacker.example", false},
        {"127.0.0.1.attacker.example", false},
        {"10.213.47.100:50061", false},
        {"[::2]:50061", false},
        {"localhost:", false},
        {"", false},
    };
    // host_allowed is given the header value alone, without the "Host:" name.
    for (const auto& c : cases) EXPECT_EQ(host_allowed(c.value), c.allowed) << c.value;
}

}  // namespace
}  // namespace zuv::gateway
