// The pieces of the ESP32 link that need no socket: frame bytes, reply decoding, the pin table and
// the address text.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "gpio/methods.hpp"
#include "gpio/transport/connect.hpp"
#include "gpio/transport/frame.hpp"

namespace zuv::gpio::transport {
namespace {

// Widens the encoded bytes to ints so each row can be written as a plain int list and compared
// with EXPECT_EQ.
std::vector<int> bytes_of(const Request& r) {
    const auto b = encode(r);
    return {b.begin(), b.end()};
}

TEST(Esp32Frame, RequestBytes) {
    struct Row {
        Request request;
        std::vector<int> bytes;
    };
    // Each row is the op byte, the pin index, then the value low byte first: 258 is 0x0102, sent
    // as 0x02, 0x01.
    const std::vector<Row> rows{
        {{Op::write, 1, 258}, {0x01, 0x01, 0x02, 0x01}},
        {{Op::write, 0, 65535}, {0x01, 0x00, 0xFF, 0xFF}},
        {{Op::write, 2, 0}, {0x01, 0x02, 0x00, 0x00}},
        {{Op::read, 2, 0}, {0x02, 0x02, 0x00, 0x00}},
    };
    for (const auto& row : rows) EXPECT_EQ(bytes_of(row.request), row.bytes);
}

TEST(Esp32Frame, ReplyIsStatusThenLittleEndianValue) {
    struct Row {
        std::array<std::uint8_t, kReplySize> bytes;
        std::uint8_t status;
        std::uint16_t value;
    };
    // The first byte is the status and the next two the value low byte first: 0x34, 0x12 gives
    // 0x1234, which is 4660.
    const std::vector<Row> rows{
        {{0x00, 0x34, 0x12}, 0, 4660},
        {{0x01, 0xFF, 0xFF}, 1, 65535},
        {{0x05, 0x00, 0x00}, 5, 0},
        {{0x00, 0x01, 0x00}, 0, 1},
    };
    for (const auto& row : rows) {
        const auto reply = decode(row.bytes);
        EXPECT_EQ(reply.status, row.status);
        EXPECT_EQ(reply.value, row.value);
    }
}

TEST(PinTable, OnlyTheExactNamesAreAccepted) {
    // Only "32", "26" and "27" map, to indices 0, 1 and 2; a leading zero, a surrounding space, an
    // embedded NUL, the empty string or an unlisted number gives nullopt.
    const std::vector<std::pair<std::string, std::optional<std::uint8_t>>> rows{
        {"32", 0},   {"26", 1},    {"27", 2},  {"33", std::nullopt}, {"3", std::nullopt},
        {"032", std::nullopt}, {" 32", std::nullopt}, {"32 ", std::nullopt}, {"", std::nullopt},
        {std::string("32\0", 3), std::nullopt}, {"2", std::nullopt}, {"0", std::nullopt},
    };
    for (const auto& [name, index] : rows) EXPECT_EQ(pin_index(name), index) << '"' << name << '"';
}

TEST(AddressText, HostAndPortSplitAtTheLastColon) {
    struct Row {
        std::string text;
        std::string host;
        std::uint16_t port;
    };
    // The split is at the last colon, so "::1:5759" keeps "::1" as host; brackets are stripped,
    // and ":5759" gives an empty host with no error.
    const std::vector<Row> rows{
        {"127.0.0.1:5759", "127.0.0.1", 5759},
        {"::1:5759", "::1", 5759},
        {"[::1]:5759", "::1", 5759},
        {"esp32.local:0", "esp32.local", 0},
        {"localhost:65535", "localhost", 65535},
        {":5759", "", 5759},
    };
    for (const auto& row : rows) {
        auto split = split_address(row.text);
        // ASSERT ends the test at the first row that fails to split, since split is dereferenced
        // below.
        ASSERT_TRUE(split) << row.text << ": " << split.error().display();
        EXPECT_EQ(split->host, row.host) << row.text;
        EXPECT_EQ(split->port, row.port) << row.text;
    }
}

TEST(AddressText, PortsOutsideTheRangeAreRefused) {
    // A sign, trailing characters, an empty port or one above 65535 is a bad port value; text with
    // no colon at all is a bad socket address.
    const std::vector<std::pair<std::string, std::string>> rows{
        {"127.0.0.1:-1", "invalid port value"},  {"127.0.0.1:70000", "invalid port value"},
        {"127.0.0.1:65536", "invalid port value"}, {"127.0.0.1:", "invalid port value"},
        {"127.0.0.1:+80", "invalid port value"},  {"127.0.0.1:80x", "invalid port value"},
        {"127.0.0.1", "invalid socket address"}, {"esp32", "invalid socket address"},
    };
    for (const auto& [text, error] : rows) {
        auto split = split_address(text);
        // ASSERT keeps error() from being read on a result that succeeded.
        ASSERT_FALSE(split) << text;
        EXPECT_EQ(split.error().display(), error) << text;
    }
}

}  // namespace
}  // namespace zuv::gpio::transport
