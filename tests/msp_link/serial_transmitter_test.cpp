#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "msp/transmitters/serial.hpp"
#include "sim_fixture.hpp"

namespace zuv::msp::transmitters {
namespace {

using namespace std::chrono_literals;
using test::FrameWatch;

class SerialLink : public testing::Test {
protected:
    void SetUp() override {
        auto path = sim.open_pty();
        ASSERT_TRUE(path.has_value()) << path.error().display();
        auto t = SerialTransmitter::open(*path, 115200);
        ASSERT_TRUE(t.has_value()) << t.error().display();
        port = std::move(*t);
    }

    struct Timed {
        core::Result<codec::Bytes> reply;
        std::chrono::steady_clock::duration took;
    };
    Timed ask(std::uint16_t code) {
        FrameWatch watch(code);
        const auto start = std::chrono::steady_clock::now();
        auto reply = port->transact(test::get_frame(code), std::ref(watch));
        return {std::move(reply), std::chrono::steady_clock::now() - start};
    }

    fcsim::FcSim sim;
    std::unique_ptr<SerialTransmitter> port;
};

TEST_F(SerialLink, ReplyInTwoBurstsIsReturnedWhole) {
    ASSERT_TRUE(sim.script("108:split=5/20").has_value());
    auto [reply, took] = ask(108);
    ASSERT_TRUE(reply.has_value()) << reply.error().display();
    const auto frames = test::decode_all(*reply);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].code, 108);
    EXPECT_FALSE(frames[0].crc_error);
    EXPECT_EQ(reply->size(), 12u);
    EXPECT_LT(took, 2s);
    ASSERT_TRUE(sim.wait_received(1, 1s));
    EXPECT_EQ(sim.received()[0].code, 108);
}

TEST_F(SerialLink, TheReadEndsOnceTheWatchSeesTheReplyComplete) {
    // The awaited frame, then more bytes 150 ms later, inside the line's 200 ms of silence: they
    // are left for the next exchange's flush. (The gap is what a late reader may lose before it
    // reads the frame alone.)
    fcsim::Behaviour b{.times = 1};
    codec::append_v1(b.prefix, codec::dir_error, 108, codec::Bytes{});
    b.split_at = b.prefix.size();
    b.split_gap = 150ms;
    sim.script(108, b);
    auto [reply, took] = ask(108);
    ASSERT_TRUE(reply.has_value()) << reply.error().display();
    const auto frames = test::decode_all(*reply);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].direction, codec::dir_error);
}

TEST_F(SerialLink, BytesThatNeverCompleteTheReplyWaitForTheSilence) {
    ASSERT_TRUE(sim.script("108:code=109").has_value());
    auto [reply, took] = ask(108);
    ASSERT_TRUE(reply.has_value()) << reply.error().display();
    const auto frames = test::decode_all(*reply);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].code, 109);
    EXPECT_GE(took, SerialTransmitter::timeout);
}

TEST_F(SerialLink, LongReplyIsNotCut) {
    ASSERT_TRUE(sim.script("0x3001:size=3000").has_value());
    auto [reply, took] = ask(0x3001);
    ASSERT_TRUE(reply.has_value()) << reply.error().display();
    const auto frames = test::decode_all(*reply);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].payload, fcsim::pattern_payload(3000));
}

TEST_F(SerialLink, SilenceTimesOut) {
    ASSERT_TRUE(sim.script("101:silent").has_value());
    auto [reply, took] = ask(101);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().display(), "Operation timed out");
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 2s);
}

TEST_F(SerialLink, HangUpWithoutAByteIsNoResponse) {
    ASSERT_TRUE(sim.script("101:close").has_value());
    auto [reply, took] = ask(101);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().display(), "No response");
}

TEST_F(SerialLink, StaleInputIsFlushedBeforeARequest) {
    // A command the flight controller answers anyway; the stale answer must not lead the next reply.
    ASSERT_TRUE(sim.script("211:answer,payload=aabb").has_value());
    codec::Bytes scratch;
    ASSERT_TRUE(port->send(codec::encode_set(scratch, 211, std::vector<std::uint8_t>{1, 0}).value()).has_value());
    ASSERT_TRUE(sim.wait_received(1, 1s));
    auto [reply, took] = ask(108);
    ASSERT_TRUE(reply.has_value());
    const auto frames = test::decode_all(*reply);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().code, 108);
    EXPECT_EQ(sim.with_model([](auto& m) { return m.heading(); }), 1u);
}

TEST(SerialOpen, LineIsRaw8N1WithoutFlowControl) {
    fcsim::FcSim sim;
    auto path = sim.open_pty();
    ASSERT_TRUE(path.has_value());
    auto port = SerialTransmitter::open(*path, 57600);
    ASSERT_TRUE(port.has_value()) << port.error().display();
    // The settings belong to the terminal, so a second descriptor sees them.
    const int fd = ::open(path->c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    termios tty{};
    ASSERT_EQ(::tcgetattr(fd, &tty), 0);
    ::close(fd);
    EXPECT_EQ(tty.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tty.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(tty.c_iflag & (IXON | IXOFF | ICRNL), 0u);
    EXPECT_EQ(tty.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(tty.c_oflag & OPOST, 0u);
    EXPECT_EQ(::cfgetispeed(&tty), static_cast<speed_t>(B57600));
    EXPECT_EQ(::cfgetospeed(&tty), static_cast<speed_t>(B57600));
}

TEST(SerialOpen, Failures) {
    auto missing = SerialTransmitter::open("/dev/zuv-no-such-port", 115200);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().display(), "No such file or directory");
    fcsim::FcSim sim;
    auto path = sim.open_pty();
    ASSERT_TRUE(path.has_value());
    auto odd = SerialTransmitter::open(*path, 12345);
    ASSERT_FALSE(odd.has_value());
    EXPECT_EQ(odd.error().display(), "Unsupported baud rate: 12345");
}

}  // namespace
}  // namespace zuv::msp::transmitters
