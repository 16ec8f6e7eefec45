// The drone-state relay against a recorded sink: which messages each pass sends, their exact texts,
// the Ping cadence, and what a failed send leaves behind.

#include "websocket/relay.hpp"

#include "support/test_runtime.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <optional>

namespace zuv::websocket {
namespace {

namespace asio = boost::asio;
using observer::DroneState;

// Recorded in place of a Ping, so Pings and text messages can be compared in one ordered vector.
constexpr std::string_view kPing = "<ping>";

// Keeps every message in order; the Ping is written as "<ping>". Fails the send numbered
// `fail_at` (1 for the first) with a closed-connection error.
class RecordedSink final : public RelaySink {
public:
    asio::awaitable<core::Result<void>> send_text(std::string text) override { co_return take(std::move(text)); }
    asio::awaitable<core::Result<void>> send_ping() override { co_return take(std::string(kPing)); }

    std::vector<std::string> sent;
    std::optional<std::size_t> fail_at;

private:
    core::Result<void> take(std::string message) {
        // sent.size() + 1 is the number this send would get among the recorded ones; a failed send
        // is not recorded, and fail_at is cleared so only one send ever fails.
        if (fail_at && sent.size() + 1 == *fail_at) {
            fail_at.reset();
            return core::fail("WebSocket protocol error: Sending after closing is not allowed");
        }
        sent.push_back(std::move(message));
        return {};
    }
};

// Builds a state from the fields the relay reads; drone_model is also set so the tests show that
// an unrelayed field never produces a message.
DroneState state(double x = 0, double y = 0, double z = 0, std::uint32_t flags = 0, std::string command = "",
                 std::uint32_t parts = 0, std::vector<std::int32_t> channels = {}) {
    DroneState s;
    s.set_pos_x(x);
    s.set_pos_y(y);
    s.set_pos_z(z);
    s.set_flags(flags);
    s.set_command(std::move(command));
    s.set_api_parts(parts);
    for (auto c : channels) s.add_rc_channels(c);
    s.set_drone_model("TQ58");  // never relayed
    return s;
}

class RelayTest : public ::testing::Test {
protected:
    // One pass; the messages it sent.
    std::vector<std::string> pass(const DroneState& s) {
        // Slicing from the size before the pass separates this pass's messages from everything the
        // shared sink recorded earlier.
        const auto before = sink.sent.size();
        auto r = rt.run(relay_pass(memory, s, sink));
        EXPECT_TRUE(r) << r.error().display();
        return {sink.sent.begin() + static_cast<std::ptrdiff_t>(before), sink.sent.end()};
    }

    test_support::Runtime rt;
    RecordedSink sink;
    RelayMemory memory;
};

// A fresh RelayMemory treats every group as changed, so even an all-default state sends position,
// flags, command and parts; there is no sticks message because there are no channels.
TEST_F(RelayTest, FirstPassOfTheInitialStateSendsFourGroups) {
    DroneState initial;
    EXPECT_EQ(pass(initial), (std::vector<std::string>{
                                 R"({"data":{"POS":{"X":0.0,"Y":0.0,"Z":0.0}},"type":"proger_data"})",
                                 R"({"data":{"FLAGS":0},"type":"proger_data"})",
                                 R"({"data":{"COMMAND":""},"type":"proger_data"})",
                                 R"({"data":{"API_PARTS":0},"type":"proger_data"})",
                             }));
    // The same state again sends nothing, which shows the first pass updated the memory.
    EXPECT_TRUE(pass(initial).empty());
}

TEST_F(RelayTest, EachChangeSendsItsGroupOnly) {
    (void)pass(state(1, 2, 3, 5, "hold", 3, {1500, 1500, 1000, 1500}));
    struct Case {
        const char* name;
        DroneState next;
        std::vector<std::string> sent;
    };
    const std::vector<Case> cases = {
        {"nothing changed", state(1, 2, 3, 5, "hold", 3, {1500, 1500, 1000, 1500}), {}},
        {"z alone sends the whole position", state(1, 2, 3.25, 5, "hold", 3, {1500, 1500, 1000, 1500}),
         {R"({"data":{"POS":{"X":1.0,"Y":2.0,"Z":3.25}},"type":"proger_data"})"}},
        {"flags", state(1, 2, 3.25, 4294967295u, "hold", 3, {1500, 1500, 1000, 1500}),
         {R"({"data":{"FLAGS":4294967295},"type":"proger_data"})"}},
        {"command escaped, UTF-8 kept", state(1, 2, 3.25, 4294967295u, "взлёт \"1\"\\\n\x01", 3, {1500, 1500, 1000, 1500}),
         {"{\"data\":{\"COMMAND\":\"взлёт \\\"1\\\"\\\\\\n\\u0001\"},\"type\":\"proger_data\"}"}},
        {"parts", state(1, 2, 3.25, 4294967295u, "взлёт \"1\"\\\n\x01", 7, {1500, 1500, 1000, 1500}),
         {R"({"data":{"API_PARTS":7},"type":"proger_data"})"}},
        {"sticks", state(1, 2, 3.25, 4294967295u, "взлёт \"1\"\\\n\x01", 7, {2000, 1000, 2000, 1250}),
         {R"({"data":{"P":-1.0,"R":1.0,"T":2.0,"Y":-0.5},"type":"proger_data"})"}},
        {"a fifth channel is ignored", state(1, 2, 3.25, 4294967295u, "взлёт \"1\"\\\n\x01", 7, {2000, 1000, 2000, 1250, 1700}),
         {}},
        {"fewer than four channels send nothing", state(1, 2, 3.25, 4294967295u, "взлёт \"1\"\\\n\x01", 7, {1500, 1500}),
         {}},
        {"several groups in one pass, in order", state(0, 2, 3.25, 0, "", 7, {2000, 1000, 2000, 1250}),
         {R"({"data":{"POS":{"X":0.0,"Y":2.0,"Z":3.25}},"type":"proger_data"})",
          R"({"data":{"FLAGS":0},"type":"proger_data"})", R"({"data":{"COMMAND":""},"type":"proger_data"})"}},
        {"0.0 to -0.0 is no change", state(-0.0, 2, 3.25, 0, "", 7, {2000, 1000, 2000, 1250}), {}},
    };
    // Every case runs against the memory left by the case before it, so the table is an ordered
    // sequence, not a set of independent cases.
    for (const auto& c : cases) EXPECT_EQ(pass(c.next), c.sent) << c.name;
}

TEST_F(RelayTest, NaNIsAlwaysAChangeAndWrittenAsNull) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    (void)pass(state(nan, 1.5, -0.5));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(pass(state(nan, 1.5, -0.5)),
                  (std::vector<std::string>{R"({"data":{"POS":{"X":null,"Y":1.5,"Z":-0.5}},"type":"proger_data"})"}));
    }
    // Infinity is written as null as well, while very large and very small values use exponent
    // notation.
    EXPECT_EQ(pass(state(std::numeric_limits<double>::infinity(), 1e300, 1.5e-7)),
              (std::vector<std::string>{R"({"data":{"POS":{"X":null,"Y":1e+300,"Z":1.5e-7}},"type":"proger_data"})"}));
}

TEST_F(RelayTest, SticksFirstSentWhenFourChannelsAppear) {
    // Three channels: the four groups go out, but no sticks message.
    EXPECT_EQ(pass(state(0, 0, 0, 0, "", 0, {1500, 1500, 1500})).size(), 4u);
    EXPECT_TRUE(pass(state(0, 0, 0, 0, "", 0, {1500, 1500, 1500})).empty());
    // The fourth channel makes the sticks group appear for the first time, so it is sent although
    // every other group is unchanged.
    EXPECT_EQ(pass(state(0, 0, 0, 0, "", 0, {1500, 1500, 1000, 1500})),
              (std::vector<std::string>{R"({"data":{"P":0.0,"R":0.0,"T":0.0,"Y":0.0},"type":"proger_data"})"}));
}

// The expected texts follow R = (channel 0 − 1500) / 500, P = (channel 1 − 1500) / 500, T =
// (channel 2 − 1000) / 500, Y = (channel 3 − 1500) / 500; for example {1501, 1499, 1001, 1750}
// gives R 0.002, P −0.002, T 0.002, Y 0.5.
TEST(StickArithmetic, Table) {
    struct Case {
        std::array<std::int32_t, 4> channels;
        const char* text;
    };
    const Case cases[] = {
        {{1000, 1000, 1000, 1000}, R"({"data":{"P":-1.0,"R":-1.0,"T":0.0,"Y":-1.0},"type":"proger_data"})"},
        {{1500, 1500, 1500, 1500}, R"({"data":{"P":0.0,"R":0.0,"T":1.0,"Y":0.0},"type":"proger_data"})"},
        {{2000, 2000, 2000, 2000}, R"({"data":{"P":1.0,"R":1.0,"T":2.0,"Y":1.0},"type":"proger_data"})"},
        {{1501, 1499, 1001, 1750}, R"({"data":{"P":-0.002,"R":0.002,"T":0.002,"Y":0.5},"type":"proger_data"})"},
        // Extreme values do not wrap: the difference is taken in 64 bits.
        {{std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::min(), 0},
         R"({"data":{"P":4294964.294,"R":-4294970.296,"T":-4294969.296,"Y":-3.0},"type":"proger_data"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(sticks_message(c.channels), c.text);
}

// Pass 1 sends five groups, sticks included; later passes with the same state send nothing but the
// Ping, which falls on passes 100 and 200 of 250.
TEST_F(RelayTest, PingEveryHundredthPassOnly) {
    const auto s = state(1, 1, 1, 1, "c", 1, {1500, 1500, 1000, 1500});
    std::vector<int> pings;
    for (int n = 1; n <= 250; ++n) {
        const auto sent = pass(s);
        if (n == 1) {
            EXPECT_EQ(sent.size(), 5u);
        } else if (!sent.empty()) {
            EXPECT_EQ(sent, std::vector<std::string>{std::string(kPing)}) << n;
            pings.push_back(n);
        }
    }
    EXPECT_EQ(pings, (std::vector<int>{100, 200}));
}

TEST_F(RelayTest, AFailedSendLeavesItsGroupRememberedAsBefore) {
    (void)pass(state());
    // fail_at counts recorded sends, so size + 2 lets the position message through as send size +
    // 1 and fails the flags message.
    sink.fail_at = sink.sent.size() + 2;  // position goes, flags fails
    auto failed = rt.run(relay_pass(memory, state(9, 9, 9, 1, "x"), sink));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "WebSocket protocol error: Sending after closing is not allowed");
    // Position went out, so its new value is remembered; flags failed and command was never
    // reached, so both keep their old values.
    EXPECT_EQ(memory.last_x, 9.0);
    EXPECT_EQ(memory.last_flags, 0u);
    EXPECT_EQ(memory.last_command, "");
    // The next pass sends what did not go out, and only that.
    EXPECT_EQ(pass(state(9, 9, 9, 1, "x")), (std::vector<std::string>{R"({"data":{"FLAGS":1},"type":"proger_data"})",
                                                                    R"({"data":{"COMMAND":"x"},"type":"proger_data"})"}));
}

// The loop: a fresh memory, one fetch per pass, ending with the fetch's status unchanged.
TEST(SendDroneState, EndsWithTheFailedFetchsStatus) {
    test_support::Runtime rt;
    RecordedSink sink;
    // Each fetch takes the next scripted result in order; the third is an error, so exactly three
    // fetches happen and the queue ends empty.
    auto fetches = std::make_shared<std::deque<std::expected<DroneState, rpc::Status>>>();
    fetches->push_back(state());
    fetches->push_back(state(0, 0, 1));
    fetches->push_back(std::unexpected(rpc::Status(rpc::Code::Unavailable, "transport error", "Connection refused")));
    FetchState fetch = [fetches]() -> asio::awaitable<std::expected<DroneState, rpc::Status>> {
        auto next = fetches->front();
        fetches->pop_front();
        co_return next;
    };
    // A zero duration keeps the test from waiting between passes.
    const auto error = rt.run(send_drone_state(fetch, sink, std::chrono::milliseconds(0)));
    EXPECT_EQ(error.display(),
              "code: 'The service is currently unavailable', message: \"transport error\", source: Connection refused");
    // Five messages: four groups from the default state, then only the position group once z
    // becomes 1.
    EXPECT_EQ(sink.sent.size(), 5u);
    EXPECT_TRUE(fetches->empty());
}

TEST(SendDroneState, EndsWithTheFailedSend) {
    test_support::Runtime rt;
    RecordedSink sink;
    // The third send fails: position and flags of the first pass get through, then the command
    // message fails and ends the loop.
    sink.fail_at = 3;
    // Every fetch succeeds, so only the failed send can end the loop.
    FetchState fetch = []() -> asio::awaitable<std::expected<DroneState, rpc::Status>> { co_return DroneState{}; };
    const auto error = rt.run(send_drone_state(fetch, sink, std::chrono::milliseconds(0)));
    EXPECT_EQ(error.display(), "WebSocket protocol error: Sending after closing is not allowed");
    EXPECT_EQ(sink.sent.size(), 2u);
}

}  // namespace
}  // namespace zuv::websocket
