// The simulated ESP32 board on its own: its answers, its memory of pin values, its scripts and what
// it records, seen from a plain socket client.

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "esp32sim/sim.hpp"

namespace zuv::esp32sim {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Upper limit for the waits on the board's counters, which return false instead of blocking past
// it.
constexpr auto kBound = 10s;

// A blocking client whose reads give up after 5 s instead of hanging the test.
class Client {
public:
    // A failed connect is kept in `connected` rather than thrown, so a test can check that the
    // board refused it. SO_RCVTIMEO makes a blocking read fail after 5 s.
    explicit Client(std::uint16_t port) : socket_(io_) {
        boost::system::error_code ec;
        socket_.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
        connected = !ec;
        timeval limit{5, 0};
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    void send(const Bytes& bytes) { asio::write(socket_, asio::buffer(bytes)); }
    // Reads until n bytes arrive or the read fails on a time-out or close, then shrinks to what
    // came. A short reply shows as a mismatch, not a hang.
    Bytes receive(std::size_t n) {
        Bytes out(n);
        boost::system::error_code ec;
        const auto got = asio::read(socket_, asio::buffer(out), ec);
        out.resize(got);
        return out;
    }
    // True when the board closed the connection (the read ends without data).
    bool closed_by_peer() {
        std::uint8_t b = 0;
        boost::system::error_code ec;
        // A time-out gives neither eof nor reset, so a board that only goes quiet counts as open.
        // A byte that does arrive is consumed.
        socket_.read_some(asio::buffer(&b, 1), ec);
        return ec == asio::error::eof || ec == asio::error::connection_reset;
    }
    bool connected = false;

private:
    asio::io_context io_;
    tcp::socket socket_;
};

class Board : public ::testing::Test {
protected:
    // Port 0 lets the system pick a free port, and listen_tcp returns the one chosen.
    void SetUp() override {
        auto p = sim.listen_tcp("127.0.0.1:0");
        ASSERT_TRUE(p) << p.error().display();
        port = *p;
    }
    Esp32Sim sim;
    std::uint16_t port = 0;
};

// Requests are op, pin, value low, value high; replies are status, value low, value high, as
// 0x1234 from {1, 1, 0x34, 0x12} shows. Status 1 marks a bad op and 2 a bad pin.
TEST_F(Board, AnswersAndKeepsPinValuesAcrossConnections) {
    struct Row {
        Bytes request;
        Bytes reply;
    };
    const std::vector<Row> rows{
        {{1, 1, 0x34, 0x12}, {0, 0x34, 0x12}},  // write pin 1
        {{2, 1, 0, 0}, {0, 0x34, 0x12}},        // read it back
        {{2, 0, 0, 0}, {0, 0, 0}},
        {{3, 0, 0, 0}, {1, 0, 0}},              // bad op
        {{0, 0, 0, 0}, {1, 0, 0}},
        {{1, 3, 9, 9}, {2, 0, 0}},              // bad pin index
        {{2, 255, 0, 0}, {2, 0, 0}},
    };
    {
        // This client closes at the end of the block, so the read on a new connection shows the
        // value outlives it.
        Client c(port);
        ASSERT_TRUE(c.connected);
        for (const auto& row : rows) {
            c.send(row.request);
            EXPECT_EQ(c.receive(3), row.reply);
        }
    }
    Client again(port);
    again.send({2, 1, 0, 0});
    EXPECT_EQ(again.receive(3), (Bytes{0, 0x34, 0x12}));
    EXPECT_EQ(sim.pin(1), 0x1234);
}

TEST_F(Board, RecordsBytesWithTheirConnectionAndTheLargestBacklog) {
    // A 100 ms delay on pin 0 keeps the first three reads unanswered while all of them arrive.
    ASSERT_TRUE(sim.script("pin=0:delay=100"));
    Client first(port);
    Client second(port);
    // Both accepts happen before anything is sent; received_on then shows the first client as
    // connection 1.
    ASSERT_TRUE(sim.wait_accepted(2, kBound));
    // Three requests at once, and half of a fourth: all three are outstanding together.
    first.send({2, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 1, 2});
    EXPECT_EQ(first.receive(9).size(), 9u);
    second.send({2, 2, 0, 0});
    EXPECT_EQ(second.receive(3), (Bytes{0, 0, 0}));
    first.send({0x05, 0x00});
    EXPECT_EQ(first.receive(3), (Bytes{0, 0x05, 0}));

    // The half request {1, 2} is not counted, so the backlog peaks at the three reads.
    EXPECT_EQ(sim.max_outstanding(), 3u);
    // Bytes are kept per connection in arrival order, so the write split over two sends appears
    // joined.
    EXPECT_EQ(sim.received_on(1), (Bytes{2, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 1, 2, 5, 0}));
    EXPECT_EQ(sim.received_on(2), (Bytes{2, 2, 0, 0}));
    const auto seen = sim.requests();
    ASSERT_EQ(seen.size(), 5u);
    // Request numbers run from 1 across connections: the fourth came from the second client, and
    // the fifth is the split write taken as one request.
    EXPECT_EQ(seen[3].connection, 2u);
    EXPECT_EQ(seen[3].number, 4u);
    EXPECT_EQ(seen[4].bytes, (Bytes{1, 2, 5, 0}));
    EXPECT_TRUE(sim.wait_replies(5, kBound));
}

// A board that runs for hours keeps nothing of what it receives, yet numbers and counts requests.
TEST_F(Board, KeepingNothingStillCountsAndNumbersRequests) {
    sim.keep_received(false);
    // Numbers keep counting while nothing is kept, so request 3 is still the third read.
    ASSERT_TRUE(sim.script("request=3:value=7"));
    Client c(port);
    for (int i = 0; i < 3; ++i) c.send({2, 0, 0, 0});
    EXPECT_EQ(c.receive(9), (Bytes{0, 0, 0, 0, 0, 0, 0, 7, 0}));  // the third is still the third
    EXPECT_TRUE(sim.wait_requests(3, kBound));
    EXPECT_TRUE(sim.requests().empty());
    EXPECT_TRUE(sim.received().empty());
    EXPECT_TRUE(sim.received_on(1).empty());
}

TEST_F(Board, ScriptsShapeTheAnswer) {
    struct Row {
        std::string script;  // for request 1 of a fresh connection
        Bytes expected;      // what arrives before the board closes or goes quiet
        bool closes;
    };
    // Pin 0 holds 0x0102, so an unscripted read answers {0, 2, 1}, low byte first.
    sim.set_pin(0, 0x0102);
    const std::vector<Row> rows{
        {"status=7", {7, 0, 0}, false},
        {"value=9", {0, 9, 0}, false},
        {"split=1/1@30", {0, 2, 1}, false},
        {"extra=AABB", {0, 2, 1, 0xAA, 0xBB}, false},
        {"close=2", {0, 2}, true},
        {"close", {}, true},
        {"reset", {}, true},
        {"silent", {}, false},
    };
    // Each row clears the old script and names the next request number, since numbers keep rising
    // across fresh connections.
    for (const auto& row : rows) {
        sim.clear_scripts();
        const auto before = sim.requests().size();
        ASSERT_TRUE(sim.script(fmt::format("request={}:{}", before + 1, row.script))) << row.script;
        Client c(port);
        c.send({2, 0, 0, 0});
        // Close and reset expect nothing, so receive(0) returns at once and the closing is checked
        // below. split=1/1@30 still yields three bytes because the read waits for all of them.
        EXPECT_EQ(c.receive(row.expected.size()), row.expected) << row.script;
        if (row.closes) {
            EXPECT_TRUE(c.closed_by_peer()) << row.script;
        }
    }
    // value=9 changed only the answer, not the stored pin.
    EXPECT_EQ(sim.pin(0), 0x0102);
}

TEST_F(Board, DropStopAndCloseOnAccept) {
    Client a(port);
    ASSERT_TRUE(sim.script("request=1:drop"));
    a.send({2, 0, 0, 0});
    EXPECT_TRUE(a.closed_by_peer());
    ASSERT_TRUE(sim.script("accept:close,times=1"));
    Client b(port);
    EXPECT_TRUE(b.closed_by_peer());
    Client c(port);  // still listening, and the accept script is used up
    c.send({2, 0, 0, 0});
    EXPECT_EQ(c.receive(3).size(), 3u);
    // Request 1 is a's and the next two are c's, so this lands on c's second send. After stop, d
    // cannot connect, and accepts stay at a, b and c.
    ASSERT_TRUE(sim.script("request=3:stop"));
    c.send({2, 0, 0, 0});
    EXPECT_TRUE(c.closed_by_peer());
    Client d(port);
    EXPECT_FALSE(d.connected);
    EXPECT_EQ(sim.accepted(), 3u);
}

TEST(ScriptText, ParsesAndRefuses) {
    // split=1/2@10 gives segments of 1 and 2 bytes with a 10 ms gap, and extra takes hex, so 00ff
    // becomes 0x00 and 0xFF.
    auto s = parse_script("request=3:status=5,delay=40,split=1/2@10,close=2,extra=00ff,times=2");
    ASSERT_TRUE(s) << s.error().display();
    EXPECT_EQ(s->when, Script::When::request);
    EXPECT_EQ(s->number, 3u);
    EXPECT_EQ(s->behaviour.status, 5);
    EXPECT_EQ(s->behaviour.delay, 40ms);
    EXPECT_EQ(s->behaviour.segments, (std::vector<std::size_t>{1, 2}));
    EXPECT_EQ(s->behaviour.gap, 10ms);
    EXPECT_EQ(s->behaviour.close_after, 2u);
    EXPECT_EQ(s->behaviour.extra, (Bytes{0x00, 0xFF}));
    EXPECT_EQ(s->times, 2);
    auto pin = parse_script("pin=2:silent");
    ASSERT_TRUE(pin);
    EXPECT_EQ(pin->when, Script::When::pin);
    EXPECT_TRUE(pin->behaviour.silent);

    // Each is refused with the same message wrapping the text: a number or times of 0, a status
    // past 255, a non-numeric pin, accept with no behaviour, split=0, odd-length hex, an unknown
    // word, and silent given a value.
    for (const std::string bad : {"", "request=0:silent", "request=1:", "pin=1:status=256", "pin=x:silent",
                                  "accept", "request=1:split=0", "request=1:extra=abc", "request=1:times=0",
                                  "request=1:loud", "request=1:silent=1"}) {
        auto r = parse_script(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().display(), "bad script: " + bad);
    }
}

}  // namespace
}  // namespace zuv::esp32sim
