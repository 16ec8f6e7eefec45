/*
 * Tests for the TCP transmitter: strict parsing of IP-and-port text, the socket options set on
 * every connection, whole and bounded exchanges with the simulator, and the reconnection schedule.
 * Most tests use the TcpLink fixture, which starts a simulator on a kernel-chosen loopback port,
 * connects, and waits until the simulator has accepted that first connection. Each exchange sends
 * a get frame, and a FrameWatch ends the read once a complete reply frame of that code arrives.
 * Reconnection tests swap in TcpTimings.pause, so the schedule is recorded rather than slept.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/log_capture.hpp"
#include <netinet/tcp.h>

#include "msp/transmitters/tcp.hpp"
#include "sim_fixture.hpp"

namespace zuv::msp::transmitters {
namespace {

using namespace std::chrono_literals;
using test::FrameWatch;
using test_support::LogCapture;
using testing::HasSubstr;

// Each good address must round-trip through to_string unchanged. Each bad one, whether a host
// name, a missing or out-of-range port, unbracketed IPv6, bracketed IPv4, trailing space, a
// leading-zero octet or three octets, gets the same single error text.
TEST(SocketAddressText, ParsesOnlyIpAndPort) {
    for (const char* good : {"127.0.0.1:5760", "[::1]:50051", "0.0.0.0:0", "[2001:db8::7]:65535"}) {
        auto a = parse_socket_address(good);
        ASSERT_TRUE(a.has_value()) << good;
        EXPECT_EQ(a->to_string(), good);
    }
    for (const char* bad : {"", "localhost:5760", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:-1", "::1:5760",
                            "[::1]5760", "[::1]", "[127.0.0.1]:80", "127.0.0.1:80 ", "01.2.3.4:80", "1.2.3:80"}) {
        auto a = parse_socket_address(bad);
        ASSERT_FALSE(a.has_value()) << bad;
        EXPECT_EQ(a.error().display(), "invalid socket address syntax") << bad;
    }
    // connect passes the parser's error through unchanged for a host name.
    EXPECT_EQ(TcpTransmitter::connect("flightcontroller:5760").error().display(), "invalid socket address syntax");
}

class TcpLink : public testing::Test {
protected:
    // Port 0 lets the kernel pick a free port, and listen_tcp reports it. Waiting for the first
    // acceptance makes later accepted() counts start from exactly one.
    void SetUp() override {
        auto p = sim.listen_tcp("127.0.0.1:0");
        ASSERT_TRUE(p.has_value());
        port = *p;
        auto t = TcpTransmitter::connect(test::loopback(port));
        ASSERT_TRUE(t.has_value()) << t.error().display();
        link = std::move(*t);
        ASSERT_TRUE(sim.wait_accepted(1, test::kBound));
    }

    // The watch stops the read at the first complete non-request frame of this code, so a reply
    // ends without waiting out the window.
    core::Result<codec::Bytes> ask(std::uint16_t code) {
        FrameWatch watch(code);
        return link->transact(test::get_frame(code), std::ref(watch));
    }

    fcsim::FcSim sim;
    std::uint16_t port = 0;
    std::unique_ptr<TcpTransmitter> link;
};

// Requests go out at once and reads are bounded, on the first connection and on every new one.
void expect_link_options(int fd) {
    int nodelay = 0;
    socklen_t len = sizeof nodelay;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
    EXPECT_EQ(nodelay, 1);
    timeval tv{};
    len = sizeof tv;
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
    // The receive timeout is compared in milliseconds: {0 s, 300000 us} gives 0 + 300 = 300.
    EXPECT_EQ(tv.tv_sec * 1000 + tv.tv_usec / 1000, 300);
}

TEST_F(TcpLink, SocketOptions) {
    expect_link_options(link->native_handle());
    sim.drop_connections();
    // Asks may fail while the link notices the drop, so their results are ignored. Up to three are
    // tried until a second connection is accepted.
    for (int i = 0; i < 3 && sim.accepted() < 2; ++i) (void)ask(108);
    ASSERT_EQ(sim.accepted(), 2u);
    // native_handle now belongs to the new connection, so the options are checked on the socket
    // the reconnection opened.
    expect_link_options(link->native_handle());
}

TEST_F(TcpLink, ExchangeWithTheSimulator) {
    auto reply = ask(108);
    ASSERT_TRUE(reply.has_value()) << reply.error().display();
    const auto frames = test::decode_all(*reply);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].code, 108);
    EXPECT_EQ(frames[0].payload.size(), 6u);
    EXPECT_EQ(frames[0].direction, '>');
    ASSERT_TRUE(sim.wait_received(1, test::kBound));
    EXPECT_EQ(sim.received()[0].code, 108);
    // get_frame builds a version 1 frame, and the simulator records it as such.
    EXPECT_EQ(sim.received()[0].version, 1);
}

TEST_F(TcpLink, SplitReplyArrivesWhole) {
    // The reply is scripted to arrive in pieces. One decoded frame with a good checksum shows the
    // transmitter joined them.
    ASSERT_TRUE(sim.script("108:split=4/60").has_value());
    auto reply = ask(108);
    ASSERT_TRUE(reply.has_value()) << reply.error().display();
    const auto frames = test::decode_all(*reply);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].payload.size(), 6u);
    EXPECT_FALSE(frames[0].crc_error);
}

TEST_F(TcpLink, LongReplyArrivesWholeAndNextReplyIsClean) {
    ASSERT_TRUE(sim.script("0x3001:size=3000").has_value());
    auto reply = ask(0x3001);
    ASSERT_TRUE(reply.has_value()) << reply.error().display();
    // 3000 payload bytes plus 9 bytes of framing around them, so nothing was cut or added.
    EXPECT_EQ(reply->size(), 3000u + 9u);
    auto frames = test::decode_all(*reply);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].payload, fcsim::pattern_payload(3000));
    EXPECT_FALSE(frames[0].crc_error);

    // A second exchange proves no tail of the long reply was left to lead the next one.
    reply = ask(108);
    ASSERT_TRUE(reply.has_value());
    frames = test::decode_all(*reply);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].code, 108);
}

TEST_F(TcpLink, SilenceTimesOutAfterTheReplyWindow) {
    ASSERT_TRUE(sim.script("101:silent").has_value());
    const auto start = std::chrono::steady_clock::now();
    auto reply = ask(101);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(reply.has_value());
    // On TCP, silence surfaces as the receive timeout's system error text. 290 ms leaves 10 ms of
    // slack under the 300 ms receive timeout.
    EXPECT_EQ(reply.error().display(), "Resource temporarily unavailable");
    EXPECT_GE(took, 290ms);
    EXPECT_LT(took, 5s);  // bounded by the window, with room for a loaded machine
}

TEST_F(TcpLink, IncompleteReplyIsReturnedAtTheEndOfTheWindow) {
    // Bytes that never complete the awaited frame are handed back once the window closes.
    ASSERT_TRUE(sim.script("108:code=109").has_value());
    // A frame of code 109 never satisfies the watch for 108, so the bytes come back when the
    // window closes rather than as an error.
    auto reply = ask(108);
    ASSERT_TRUE(reply.has_value());
    const auto frames = test::decode_all(*reply);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].code, 109);
}

TEST_F(TcpLink, PeerClosingAfterTheRequestIsConnectionClosed) {
    ASSERT_TRUE(sim.script("108:close,times=1").has_value());
    auto reply = ask(108);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().display(), "Соединение закрыто");
}

TEST_F(TcpLink, LostConnectionIsReestablishedByAWrite) {
    LogCapture log;
    sim.drop_connections();
    // The first write after the peer went away may still be taken by the kernel; a later one fails
    // and reconnects. A bounded number of tries must get an answer on a new connection.
    bool answered = false;
    // Up to three tries, because the first write after the drop may still be accepted by the
    // kernel.
    for (int i = 0; i < 3 && !answered; ++i) {
        auto reply = ask(108);
        if (reply) {
            answered = true;
        } else {
            EXPECT_THAT(reply.error().display(), testing::AnyOf("Соединение закрыто", "Connection reset by peer"));
        }
    }
    EXPECT_TRUE(answered);
    // Exactly two acceptances: the one reconnection, and no extra attempts.
    EXPECT_EQ(sim.accepted(), 2u);
    EXPECT_THAT(log.take(), HasSubstr("\nПодключение установлено за 1 попытки"));
}

TEST_F(TcpLink, FailedCommandWriteReconnects) {
    sim.drop_connections();
    codec::Bytes scratch;
    const auto set = codec::encode_set(scratch, 211, std::vector<std::uint8_t>{0x5A, 0x00}).value();
    // Every send must report success, including the one that reconnected, so a failed command
    // write is retried on the new connection.
    for (int i = 0; i < 3 && sim.accepted() < 2; ++i) ASSERT_TRUE(link->send(set).has_value());
    ASSERT_TRUE(sim.wait_accepted(2, test::kBound));
    ASSERT_TRUE(sim.wait_received(1, test::kBound));
    EXPECT_EQ(sim.received()[0].code, 211);
    EXPECT_EQ(sim.received()[0].flags, codec::flag_no_reply);
    // The payload {0x5A, 0x00} read little-endian is 90, so the command reached the model after
    // the reconnection.
    EXPECT_EQ(sim.with_model([](auto& m) { return m.heading(); }), 90u);
}

TEST_F(TcpLink, SendReadsNothingAndStaleAnswersAreDiscarded) {
    // A flight controller that answers a command anyway: the answer must not become the next reply.
    ASSERT_TRUE(sim.script("211:answer,payload=aabb").has_value());
    codec::Bytes scratch;
    // Payload {1, 0} is 1 little-endian. The scripted answer to this command must not be taken as
    // the next reply.
    ASSERT_TRUE(link->send(codec::encode_set(scratch, 211, std::vector<std::uint8_t>{1, 0}).value()).has_value());
    ASSERT_TRUE(sim.wait_received(1, test::kBound));
    auto reply = ask(108);
    ASSERT_TRUE(reply.has_value());
    const auto frames = test::decode_all(*reply);
    ASSERT_FALSE(frames.empty());
    // Only the last frame must be the awaited 108; the stale answer is not allowed to end the
    // read.
    EXPECT_EQ(frames.back().code, 108);
}

TEST(TcpConnect, UnreachablePeerRunsTheReconnectionSchedule) {
    const auto port = test::free_port();
    std::vector<milliseconds> pauses;
    TcpTimings timings;
    // The pauses are recorded instead of slept, so the test sees the schedule without waiting for
    // it.
    timings.pause = [&](milliseconds d) { pauses.push_back(d); };
    LogCapture log;
    auto t = TcpTransmitter::connect(test::loopback(port), timings);
    const std::string text = log.take();
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().display(), "Не удалось установить подключение по адресу (" + test::loopback(port) + ") за 3 попытки");
    // Three attempts, with pauses of 500, 700 and 1100 ms.
    EXPECT_EQ(pauses, (std::vector<milliseconds>{500ms, 700ms, 1100ms}));
    EXPECT_THAT(text, HasSubstr("Не удалось подключиться по адресу " + test::loopback(port) + ". Попытка переподключеня"));
    for (int n = 1; n <= 3; ++n) EXPECT_THAT(text, HasSubstr(fmt::format("Reconnect attempt {} failed", n)));
}

TEST(TcpSend, WhileThePeerIsAwayACommandMakesOneReconnectionAttempt) {
    fcsim::FcSim sim;
    auto port = sim.listen_tcp("127.0.0.1:0");
    ASSERT_TRUE(port.has_value());
    std::vector<milliseconds> pauses;
    TcpTimings timings;
    timings.pause = [&](milliseconds d) { pauses.push_back(d); };
    auto link = TcpTransmitter::connect(test::loopback(*port), timings);
    ASSERT_TRUE(link.has_value()) << link.error().display();
    ASSERT_TRUE(sim.wait_accepted(1, test::kBound));
    sim.stop_listening();
    // With nothing listening and the connection dropped, every reconnection is refused.
    sim.drop_connections();

    LogCapture log;
    codec::Bytes scratch;
    const auto set = codec::encode_set(scratch, 211, std::vector<std::uint8_t>{0x5A, 0x00}).value();
    // The first write after the peer went away may still be taken by the kernel; a later one fails.
    std::optional<core::Error> failure;
    // Up to five sends, since the kernel may buffer the first write after the drop.
    for (int i = 0; i < 5 && !failure; ++i) {
        if (auto sent = (*link)->send(set); !sent) failure = sent.error();
    }
    const std::string text = log.take();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->display(), "Connection refused");
    // A send makes one reconnection attempt with no pause, and logs only the first failed attempt.
    EXPECT_TRUE(pauses.empty());
    EXPECT_EQ(test_support::count_of(text, "Reconnect attempt 1 failed"), 1u);
    EXPECT_THAT(text, testing::Not(HasSubstr("Reconnect attempt 2 failed")));

    // A request still runs the whole schedule.
    FrameWatch watch(108);
    // A request, unlike a send, goes through the full schedule with all three pauses.
    auto reply = (*link)->transact(test::get_frame(108), std::ref(watch));
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(pauses, (std::vector<milliseconds>{500ms, 700ms, 1100ms}));
}

TEST(TcpConnect, UnreachablePeerTakesTheWholeScheduleInRealTime) {
    const auto start = std::chrono::steady_clock::now();
    auto t = TcpTransmitter::connect(test::loopback(test::free_port()));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(t.has_value());
    // Real pauses add up to 500 + 700 + 1100 = 2300 ms, the lower bound. 6500 ms leaves room for
    // the connect attempts and a loaded machine.
    EXPECT_GE(took, 2300ms);
    EXPECT_LT(took, 6500ms);
}

TEST(TcpConnect, ReconnectionSucceedsAtTheSecondAttempt) {
    const auto port = test::free_port();
    fcsim::FcSim sim;
    TcpTimings timings;
    // The flight controller comes up during the pause after the first failed attempt.
    bool listening = false;
    timings.pause = [&](milliseconds) {
        // The simulator starts listening on the same port during the first pause; the flag keeps
        // later pauses from listening again.
        if (!listening) listening = sim.listen_tcp(test::loopback(port)).has_value();
    };
    LogCapture log;
    auto t = TcpTransmitter::connect(test::loopback(port), timings);
    ASSERT_TRUE(listening);
    ASSERT_TRUE(t.has_value()) << t.error().display();
    EXPECT_THAT(log.take(), HasSubstr("\nПодключение установлено за 2 попытки"));
    FrameWatch watch(1);
    // A request on code 1 is answered over the connection made at the second attempt.
    EXPECT_TRUE((*t)->transact(test::get_frame(1), std::ref(watch)).has_value());
}

TEST(TcpDrain, StreamingPeerCannotHoldTheLink) {
    // A raw peer that writes without pause: each exchange still ends within its bounds.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Bound to port 0 on loopback; getsockname then reads the port the kernel chose.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    std::atomic<bool> stop{false};
    std::thread peer([&] {
        const int c = ::accept(listener, nullptr, nullptr);
        // Filler bytes that never form a frame, so no watch is ever satisfied.
        std::vector<std::uint8_t> junk(4096, 0x55);
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (!stop && std::chrono::steady_clock::now() < until) {
            // MSG_NOSIGNAL turns a write after the transmitter closes into an error that ends the
            // loop, rather than a signal.
            if (::send(c, junk.data(), junk.size(), MSG_NOSIGNAL) < 0) break;
        }
        ::close(c);
    });
    auto t = TcpTransmitter::connect(test::loopback(ntohs(a.sin_port)));
    ASSERT_TRUE(t.has_value());
    for (int i = 0; i < 3; ++i) {
        const auto start = std::chrono::steady_clock::now();
        FrameWatch watch(108);
        auto reply = (*t)->transact(test::get_frame(108), std::ref(watch));
        // Bounded by the drain time and the reply window (350 ms), not by the peer (10 s).
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
        ASSERT_TRUE(reply.has_value());
        // The flood produced no frame at all, yet the exchange still returned bytes within its
        // bound.
        EXPECT_TRUE(watch.frames.empty());
    }
    stop = true;
    // Closing the transmitter's socket makes the peer's next send fail, so join cannot wait the
    // full 10 s.
    t->reset();
    peer.join();
    ::close(listener);
}

}  // namespace
}  // namespace zuv::msp::transmitters
