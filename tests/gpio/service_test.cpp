// GpioService over its link against the simulated ESP32 board: the bytes on the wire, the replies'
// meaning, every failure text, and the link's order and recovery.

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "gpio/transport/exchange.hpp"
#include "link_fixture.hpp"

namespace zuv::gpio::testing {
namespace {

using rpc::Code;

TEST_F(GpioLink, RequestsOnTheWireAndTheirAnswers) {
    struct Row {
        bool write;
        std::string pin;
        std::uint32_t value;  // to write
        std::string script;   // the board's behaviour for this request, if any
        std::string wire;     // the request bytes
        std::uint32_t answer;
    };
    sim.set_pin(2, 4660);
    const std::vector<Row> rows{
        {true, "26", 258, "", "01010201", 258},
        {true, "32", 65535, "", "0100ffff", 65535},
        {true, "27", 0, "", "01020000", 0},
        {false, "26", 0, "", "02010000", 258},
        {true, "27", 4660, "", "01023412", 4660},
        {false, "27", 0, "", "02020000", 4660},
        // A write's reply value is not looked at: the answer is the value asked for.
        {true, "32", 7, "value=999", "01000700", 7},
    };
    std::uint32_t n = 0;
    for (const auto& row : rows) {
        ++n;
        if (!row.script.empty()) {
            ASSERT_TRUE(sim.script(fmt::format("request={}:{}", n, row.script)));
        }
        auto answer = row.write ? set(row.pin, row.value) : get(row.pin);
        ASSERT_TRUE(answer) << row.wire << ": " << answer.error().display();
        EXPECT_TRUE(answer->success());
        EXPECT_EQ(answer->value(), row.answer) << row.wire;
        EXPECT_EQ(answer->error(), "");
        const auto seen = sim.requests();
        ASSERT_EQ(seen.size(), n);
        EXPECT_EQ(seen.back().bytes, hex(row.wire));
    }
    EXPECT_EQ(sim.accepted(), 1u);
    EXPECT_EQ(sim.pin(0), 7);
}

TEST_F(GpioLink, BoardStatusFailuresNameThePinIndexAndKeepTheLink) {
    struct Row {
        bool write;
        std::string pin;
        std::string script;
        std::string text;
    };
    const std::vector<Row> rows{
        {true, "32", "status=5", "ошибка записи в GPIO pin: ESP32 error for set pin 0"},
        {true, "26", "status=255", "ошибка записи в GPIO pin: ESP32 error for set pin 1"},
        {false, "27", "status=1,value=65535", "ошибка чтения GPIO pin: ESP32 error for pin 2"},
        {false, "32", "status=2", "ошибка чтения GPIO pin: ESP32 error for pin 0"},
    };
    std::uint32_t n = 0;
    for (const auto& row : rows) {
        ++n;
        ASSERT_TRUE(sim.script(fmt::format("request={}:{}", n, row.script)));
        auto answer = row.write ? set(row.pin, 1) : get(row.pin);
        ASSERT_FALSE(answer) << row.text;
        EXPECT_EQ(answer.error().code, Code::Internal);
        EXPECT_EQ(answer.error().message, row.text);
    }
    EXPECT_EQ(sim.pin(0), 0) << "a refused write changes nothing";
    // A complete reply with a bad status is a clean end: the same connection serves on.
    sim.set_pin(1, 77);
    auto after = get("26");
    ASSERT_TRUE(after) << after.error().display();
    EXPECT_EQ(after->value(), 77u);
    EXPECT_EQ(sim.accepted(), 1u);
}

TEST_F(GpioLink, InvalidPinsAreRefusedAtOnceEvenWhileTheLinkIsHeld) {
    auto turn = hold_link();
    ASSERT_TRUE(turn);
    for (const std::string pin : {"33", "3", "032", " 32", "", "32 "}) {
        auto g = get(pin);
        ASSERT_FALSE(g) << pin;
        EXPECT_EQ(g.error().code, Code::InvalidArgument);
        EXPECT_EQ(g.error().message, "Invalid pin: " + pin);
        // The pin is checked before the value.
        auto s = set(pin, 65536);
        ASSERT_FALSE(s) << pin;
        EXPECT_EQ(s.error().code, Code::InvalidArgument);
        EXPECT_EQ(s.error().message, "Invalid pin: " + pin);
    }
    turn.reset();
    EXPECT_TRUE(sim.requests().empty());
}

TEST_F(GpioLink, ValueAboveSixteenBitsIsRefusedOnceTheLinkIsObtained) {
    auto turn = hold_link();
    ASSERT_TRUE(turn);
    auto pending = start(kSetPin, set_request("32", 65536));
    // While another holds the link, the call waits for it.
    EXPECT_EQ(pending.wait_for(200ms), std::future_status::timeout);
    turn.reset();
    auto answer = finish(std::move(pending));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, Code::Internal);
    EXPECT_EQ(answer.error().message, "Error in casting u32 to u16: out of range integral type conversion attempted");
    EXPECT_TRUE(sim.requests().empty()) << "nothing is sent";
    // The link was released.
    EXPECT_TRUE(set("32", 65535));
}

TEST_F(GpioLink, CallsTakeTheLinkInOrderOneAtATime) {
    constexpr int kCalls = 8;
    ASSERT_TRUE(sim.script("pin=0:delay=20"));
    auto turn = hold_link();
    ASSERT_TRUE(turn);
    // Issued in order from one strand, so they queue for the link in that order.
    const auto strand = asio::make_strand(rt.executor());
    std::vector<std::future<Answer>> calls;
    for (int i = 0; i < kCalls; ++i) calls.push_back(start(kSetPin, set_request("32", 100 + i), {}, strand));
    EXPECT_TRUE(sim.requests().empty());
    turn.reset();
    for (int i = 0; i < kCalls; ++i) {
        auto answer = finish(std::move(calls[i]));
        ASSERT_TRUE(answer) << answer.error().display();
        EXPECT_EQ(answer->value(), 100u + i);
    }
    const auto seen = sim.requests();
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kCalls));
    for (int i = 0; i < kCalls; ++i) {
        EXPECT_EQ(seen[i].bytes, (std::vector<std::uint8_t>{1, 0, static_cast<std::uint8_t>(100 + i), 0})) << i;
    }
    EXPECT_EQ(sim.max_outstanding(), 1u);
}

TEST_F(GpioLink, SplitReplyIsAssembled) {
    sim.set_pin(1, 0xBEEF);
    ASSERT_TRUE(sim.script("request=1:split=1/1/1@40"));
    auto answer = get("26");
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ(answer->value(), 0xBEEFu);
    EXPECT_EQ(sim.accepted(), 1u);
}

// Exchanges that do not end cleanly: the text, then the next call on a fresh connection that
// gets its own answer.
TEST_F(GpioLink, UncleanExchangesCloseTheLinkAndTheNextCallReconnects) {
    struct Row {
        bool write;
        std::string script;
        std::string text;  // empty: any system text after the prefix
    };
    const std::vector<Row> rows{
        {false, "silent", "ошибка чтения GPIO pin: timed out"},
        {true, "silent", "ошибка записи в GPIO pin: timed out"},
        {false, "close=2", "ошибка чтения GPIO pin: early eof"},
        {false, "close", "ошибка чтения GPIO pin: early eof"},
        {true, "reset", ""},
        // The reply comes after the time-out, seconds after it so that no loaded machine sees it
        // first: it must not answer the next request.
        {false, "delay=3000", "ошибка чтения GPIO pin: timed out"},
    };
    sim.set_pin(0, 11);
    sim.set_pin(1, 22);
    std::size_t requests = 0;
    std::size_t connections = 1;
    for (const auto& row : rows) {
        ASSERT_TRUE(sim.script(fmt::format("request={}:{}", requests + 1, row.script)));
        const auto started = std::chrono::steady_clock::now();
        auto failed = row.write ? set("26", 22) : get("26");
        ASSERT_FALSE(failed) << row.script;
        EXPECT_EQ(failed.error().code, Code::Internal);
        const std::string prefix = row.write ? "ошибка записи в GPIO pin: " : "ошибка чтения GPIO pin: ";
        if (row.text.empty()) {
            EXPECT_TRUE(failed.error().message.starts_with(prefix)) << failed.error().message;
            EXPECT_GT(failed.error().message.size(), prefix.size());
        } else {
            EXPECT_EQ(failed.error().message, row.text);
        }
        if (row.text.ends_with("timed out")) {
            EXPECT_GE(std::chrono::steady_clock::now() - started, 290ms) << row.script;
        }
        auto next = get("32");
        ASSERT_TRUE(next) << row.script << ": " << next.error().display();
        EXPECT_EQ(next->value(), 11u) << row.script;
        requests += 2;
        ++connections;
        EXPECT_EQ(sim.accepted(), connections) << row.script;
        const auto seen = sim.requests();
        ASSERT_EQ(seen.size(), requests);
        EXPECT_EQ(seen.back().connection, connections) << "the next request goes on a fresh connection";
    }
}

TEST_F(GpioLink, LeftoverBytesAreDiscardedBeforeTheNextRequest) {
    sim.set_pin(0, 5);
    sim.set_pin(2, 9);
    ASSERT_TRUE(sim.script("request=1:extra=000100000200"));
    auto first = get("32");
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(first->value(), 5u);
    auto second = get("27");
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_EQ(second->value(), 9u);
    EXPECT_EQ(sim.accepted(), 1u);
}

TEST_F(GpioLink, ExchangeRunsToItsEndWhenTheCallerGoesAway) {
    sim.set_pin(0, 3);
    sim.set_pin(2, 4);
    // The board answers late, halfway into the link's 300 ms; the caller goes away once its
    // request is out. A round proves the point when the caller left before the answer and the
    // link kept its connection; a connection closed before the link's limit could have run out
    // (300 ms after the request went out, so after the round began) is the fault. A round that
    // this machine delayed past either bound is tried again.
    bool settled = false;
    for (int round = 0; round < 5 && !settled; ++round) {
        ASSERT_TRUE(sim.script("pin=0:delay=150,times=1"));
        const auto accepted = sim.accepted();
        const auto ended = sim.ended();
        const auto requests = sim.requests().size();
        const auto replies = sim.replies();
        const auto began = std::chrono::steady_clock::now();
        auto leaving = start(kGetPin, get_request("32"), {}, std::nullopt, leave.slot());
        ASSERT_TRUE(sim.wait_requests(requests + 1, kBound));
        asio::post(rt.executor(), [this] { leave.emit(asio::cancellation_type::terminal); });
        auto gone = finish(std::move(leaving));
        if (gone) continue;  // answered before the caller left
        EXPECT_EQ(gone.error().code, Code::Cancelled);
        const bool closed = sim.wait_ended(ended + 1, std::chrono::ceil<std::chrono::milliseconds>(began + transport::kPhaseLimit -
                                                                                                    std::chrono::steady_clock::now()));
        ASSERT_FALSE(closed && std::chrono::steady_clock::now() - began < transport::kPhaseLimit)
            << "the exchange was cut when its caller went away";
        auto next = get("27");
        ASSERT_TRUE(next) << next.error().display();
        EXPECT_EQ(next->value(), 4u) << "a stale answer was read";
        // The abandoned exchange took its reply, so the link stayed clean and open.
        settled = sim.accepted() == accepted;
        if (settled) {
            EXPECT_TRUE(sim.wait_replies(replies + 2, kBound));
        }
    }
    ASSERT_TRUE(settled) << "no round had its caller leave in time";
    EXPECT_EQ(sim.max_outstanding(), 1u);
}

TEST_F(GpioLink, BoardThatRestartedIsReconnected) {
    sim.set_pin(1, 8);
    ASSERT_TRUE(get("26"));
    sim.drop_connections();
    ASSERT_TRUE(sim.wait_ended(1, kBound));
    auto answer = get("26");
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ(answer->value(), 8u);
    EXPECT_EQ(sim.accepted(), 2u);
    // The board's own script: drop every connection in place of an answer, then serve again.
    ASSERT_TRUE(sim.script("request=3:drop"));
    auto dropped = get("26");
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().message, "ошибка чтения GPIO pin: early eof");
    auto again = set("26", 9);
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(sim.pin(1), 9);
}

TEST_F(GpioLink, BoardThatStaysAwayFailsEachCallAndIsFoundAgainLater) {
    ASSERT_TRUE(get("32"));
    sim.stop_listening();
    sim.drop_connections();
    ASSERT_TRUE(sim.wait_ended(1, kBound));
    for (int i = 0; i < 2; ++i) {  // every call tries again
        auto answer = set("32", 1);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().message, "ошибка записи в GPIO pin: Connection refused");
    }
    ASSERT_TRUE(sim.listen_tcp(sim_address));
    auto back = set("32", 2);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(sim.pin(0), 2);
    EXPECT_EQ(sim.accepted(), 2u);
}

TEST_F(GpioLink, ConnectionClosedOnAcceptFailsTheCallAndTheNextOneTriesAgain) {
    sim.drop_connections();
    ASSERT_TRUE(sim.wait_ended(1, kBound));
    ASSERT_TRUE(sim.script("accept:close,times=1"));
    auto first = get("32");
    ASSERT_FALSE(first);
    EXPECT_TRUE(first.error().message.starts_with("ошибка чтения GPIO pin: ")) << first.error().message;
    auto second = get("32");
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_EQ(sim.accepted(), 3u);
}

TEST_F(GpioLink, PathsThatNameNoMethodAreUnimplemented) {
    auto answer = rt.run(rpc::call<PinResponse>(*channel_, "/zuv.gpio.GpioService/GetPins", get_request("32")));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, Code::Unimplemented);
}

}  // namespace
}  // namespace zuv::gpio::testing
