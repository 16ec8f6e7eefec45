#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "msp/transmitters/serial.hpp"
#include "sim_fixture.hpp"

namespace zuv::msp::transmitters {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::FrameWatch;

// A line the test answers itself, in two parts: the first once the request is in, the second
// only once the transmitter has read the whole first part (its watch saw it). The line's own
// descriptor notes when the second part could be read. A verdict about the 200 ms of silence then
// rests on when things really happened: a late reader never merges the parts, and a late writer
// only makes a round inconclusive.
class TwoPartLine {
public:
    TwoPartLine() {
        char name[256] = {};
        if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
        path_ = name;
    }
    ~TwoPartLine() {
        ::close(master_);
        ::close(slave_);
    }
    TwoPartLine(const TwoPartLine&) = delete;
    TwoPartLine& operator=(const TwoPartLine&) = delete;

    [[nodiscard]] const std::string& path() const { return path_; }

    struct Round {
        codec::Bytes request;                              // as the line received it
        core::Result<codec::Bytes> reply;
        std::vector<std::size_t> runs;                     // the runs of bytes the watch saw
        std::optional<Clock::time_point> first_read;       // the watch had the whole first part
        std::optional<Clock::time_point> second_readable;  // the second part was there to read
        // Whether a transmitter still waiting for its 200 ms of silence after the first part
        // would have found the second.
        [[nodiscard]] bool second_within_silence() const {
            return first_read && second_readable && *second_readable - *first_read < SerialTransmitter::timeout;
        }
        [[nodiscard]] std::size_t read_in_all() const {
            std::size_t n = 0;
            for (auto r : runs) n += r;
            return n;
        }
    };

    // Asks for `code` on `port`; the reply is `first`, then `second`.
    Round exchange(SerialTransmitter& port, std::uint16_t code, const codec::Bytes& first, const codec::Bytes& second) {
        Round round;
        std::mutex lock;
        std::condition_variable changed;
        bool first_done = false;
        bool second_taken = false;  // the transmitter read into the second part
        std::thread writer([&] {
            if (!take_request(test::get_frame(code).size(), round.request) || !write_all(first)) return;
            {
                std::unique_lock held(lock);
                if (!changed.wait_for(held, 10s, [&] { return first_done; })) return;
            }
            if (!write_all(second)) return;
            // Bounded: a transmitter that reads the second part leaves nothing to see here.
            const auto until = Clock::now() + 10s;
            for (;;) {
                {
                    std::lock_guard held(lock);
                    if (second_taken) return;
                }
                pollfd p{.fd = slave_, .events = POLLIN, .revents = 0};
                if (::poll(&p, 1, 20) > 0) {
                    round.second_readable = Clock::now();
                    return;
                }
                if (Clock::now() >= until) return;
            }
        });
        FrameWatch frames(code);
        round.reply = port.transact(test::get_frame(code), [&](std::span<const std::uint8_t> run) {
            const auto now = Clock::now();
            round.runs.push_back(run.size());
            if (!round.first_read && round.read_in_all() >= first.size()) {
                round.first_read = now;
                std::lock_guard held(lock);
                first_done = true;
                changed.notify_all();
            }
            return frames(run);
        });
        {
            std::lock_guard held(lock);
            first_done = true;  // a transmitter that gave up early still lets the writer finish
            second_taken = round.read_in_all() > first.size();
            changed.notify_all();
        }
        writer.join();
        return round;
    }

private:
    bool take_request(std::size_t size, codec::Bytes& request) {
        std::array<std::uint8_t, 64> buffer{};
        const auto until = Clock::now() + 10s;
        while (request.size() < size && Clock::now() < until) {
            pollfd p{.fd = master_, .events = POLLIN, .revents = 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = ::read(master_, buffer.data(), buffer.size());
            if (n <= 0) return false;
            request.insert(request.end(), buffer.begin(), buffer.begin() + n);
        }
        return request.size() >= size;
    }
    bool write_all(const codec::Bytes& bytes) {
        std::size_t put = 0;
        while (put < bytes.size()) {
            const ssize_t n = ::write(master_, bytes.data() + put, bytes.size() - put);
            if (n <= 0) return false;
            put += static_cast<std::size_t>(n);
        }
        return true;
    }

    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

// A bounded number of rounds, for verdicts that a round can leave open when this machine delays
// the writer: each round either settles the verdict or is tried again.
constexpr int kRounds = 10;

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

TEST(SerialSilence, ReplyInTwoBurstsIsReturnedWhole) {
    // The reply's second part comes after the transmitter has read the first: once it comes
    // within the 200 ms of silence, the reply must be whole.
    codec::Bytes reply;
    codec::append_v1(reply, codec::dir_reply, 108, codec::Bytes{1, 2, 3, 4, 5, 6});
    const codec::Bytes first(reply.begin(), reply.begin() + 5), second(reply.begin() + 5, reply.end());
    TwoPartLine line;
    auto port = SerialTransmitter::open(line.path(), 115200);
    ASSERT_TRUE(port.has_value()) << port.error().display();
    bool settled = false;
    for (int round = 0; round < kRounds && !settled; ++round) {
        const auto r = line.exchange(**port, 108, first, second);
        ASSERT_TRUE(r.reply.has_value()) << r.reply.error().display();
        ASSERT_EQ(r.request, test::get_frame(108));
        if (*r.reply == reply) {
            settled = true;
            continue;
        }
        // Cut short: a fault only if the second part was there before the silence ran out.
        ASSERT_FALSE(r.second_within_silence()) << "the reply was cut inside the silence: " << r.reply->size() << " bytes";
    }
    EXPECT_TRUE(settled) << "no round had the second part in time";
}

TEST(SerialSilence, TheReadEndsOnceTheWatchSeesTheReplyComplete) {
    // The awaited frame, then more bytes once the transmitter has it: they are left for the next
    // exchange's flush, though they come inside the line's 200 ms of silence.
    codec::Bytes frame, more;
    codec::append_v1(frame, codec::dir_error, 108, codec::Bytes{});
    codec::append_v1(more, codec::dir_reply, 108, codec::Bytes{1, 2, 3, 4, 5, 6});
    TwoPartLine line;
    auto port = SerialTransmitter::open(line.path(), 115200);
    ASSERT_TRUE(port.has_value()) << port.error().display();
    bool settled = false;
    for (int round = 0; round < kRounds && !settled; ++round) {
        const auto r = line.exchange(**port, 108, frame, more);
        ASSERT_TRUE(r.reply.has_value()) << r.reply.error().display();
        ASSERT_EQ(*r.reply, frame) << "read on after the watch saw the reply complete";
        // Proof only when the bytes came while a transmitter waiting for silence would still read.
        settled = r.second_within_silence();
    }
    EXPECT_TRUE(settled) << "no round had the second part in time";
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
    // Every round waits out the silence; one at least ends soon after it, as a late thread can
    // only delay a round, never every one of them.
    bool soon = false;
    for (int round = 0; round < kRounds && !soon; ++round) {
        auto [reply, took] = ask(101);
        ASSERT_FALSE(reply.has_value());
        EXPECT_EQ(reply.error().display(), "Operation timed out");
        EXPECT_GE(took, SerialTransmitter::timeout);
        soon = took < 1s;
    }
    EXPECT_TRUE(soon) << "the silence was waited out for a second or more every time";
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
    ASSERT_TRUE(sim.wait_received(1, test::kBound));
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
