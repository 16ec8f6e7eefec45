// Opening the ESP32 link from its address text, and reopening it inside a call: the address forms,
// the failures' texts, the 1 s bound on a reconnection and its log lines.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "link_fixture.hpp"
#include "support/log_capture.hpp"

namespace zuv::gpio::testing {
namespace {

using rpc::Code;
using LogCapture = test_support::LogCapture;

TEST(Esp32Connect, AddressFormsReachTheBoardWithNoDelay) {
    esp32sim::Esp32Sim sim;
    auto v4 = sim.listen_tcp("127.0.0.1:0");
    auto v6 = sim.listen_tcp("[::1]:0");
    ASSERT_TRUE(v4 && v6);
    test_support::Runtime rt;
    const std::vector<std::string> addresses{
        fmt::format("127.0.0.1:{}", *v4),
        // A name goes to the system's resolver.
        fmt::format("localhost:{}", *v4),
        fmt::format("[::1]:{}", *v6),
        fmt::format("::1:{}", *v6),
    };
    std::size_t accepted = 0;
    for (const auto& address : addresses) {
        auto socket = rt.run(transport::connect(address));
        ASSERT_TRUE(socket) << address << ": " << socket.error().display();
        asio::ip::tcp::no_delay no_delay;
        socket->get_option(no_delay);
        EXPECT_TRUE(no_delay.value()) << address;
        EXPECT_TRUE(sim.wait_accepted(++accepted, kBound)) << address;
    }
}

TEST(Esp32Connect, FailuresCarryTheirText) {
    // A port that nothing listens on in this namespace.
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    socklen_t len = sizeof any;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&any), &len);
    ::close(probe);
    const unsigned closed = ntohs(any.sin_port);

    test_support::Runtime rt;
    const std::vector<std::pair<std::string, std::string>> rows{
        {"127.0.0.1:-1", "invalid port value"},
        {"127.0.0.1:70000", "invalid port value"},
        {"localhost:65536", "invalid port value"},
        {fmt::format("127.0.0.1:{}", closed), "Connection refused"},
        {fmt::format("[::1]:{}", closed), "Connection refused"},
    };
    for (const auto& [address, text] : rows) {
        auto socket = rt.run(transport::connect(address));
        ASSERT_FALSE(socket) << address;
        EXPECT_EQ(socket.error().display(), text) << address;
    }
    auto unknown = rt.run(transport::connect("no-such-board.invalid:5759"));
    ASSERT_FALSE(unknown);
    EXPECT_FALSE(unknown.error().display().empty());
}

// A listener whose queue is full: the system drops further connection attempts, so a connect to
// it neither succeeds nor fails until the system gives up.
class Blackhole {
public:
    Blackhole() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 0);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
        for (int i = 0; i < 4; ++i) {  // fill the queue; these are never accepted
            const int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(f, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            fillers_.push_back(f);
        }
    }
    ~Blackhole() {
        for (int f : fillers_) ::close(f);
        ::close(fd_);
    }
    std::uint16_t port = 0;

private:
    int fd_ = -1;
    std::vector<int> fillers_;
};

TEST_F(GpioLink, ReconnectionIsOneAttemptBoundedByASecondAndLogged) {
    LogCapture log;
    Blackhole away;
    const auto address = fmt::format("127.0.0.1:{}", away.port);
    // A link whose connection has gone and whose board now answers nothing.
    auto lost = std::make_shared<transport::Link>(asio::ip::tcp::socket(rt.executor()), address);
    const auto started = std::chrono::steady_clock::now();
    auto turn = rt.run(lost->take_turn());
    ASSERT_TRUE(turn);
    auto read = rt.run(lost->read_pin(0));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().display(), "timed out");
    EXPECT_GE(took, 990ms);
    EXPECT_LT(took, 5s);

    // A board that restarted: the next call reconnects and says so.
    sim.set_pin(2, 6);
    sim.drop_connections();
    ASSERT_TRUE(sim.wait_ended(1, kBound));
    auto answer = get("27");
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ(answer->value(), 6u);

    const auto text = log.take();
    EXPECT_NE(text.find(fmt::format("ESP32 reconnection to {} failed: timed out", address)), std::string::npos) << text;
    EXPECT_NE(text.find(fmt::format("ESP32 reconnected at {}", sim_address)), std::string::npos) << text;
    EXPECT_NE(text.find("WARN"), std::string::npos) << text;
}

TEST_F(GpioLink, FailedReconnectionFailsTheCallWithItsTextAndTheNextCallTriesAgain) {
    sim.stop_listening();
    sim.drop_connections();
    ASSERT_TRUE(sim.wait_ended(1, kBound));
    auto read = get("27");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code, Code::Internal);
    EXPECT_EQ(read.error().message, "ошибка чтения GPIO pin: Connection refused");
    ASSERT_TRUE(sim.listen_tcp(sim_address));
    auto again = get("27");
    ASSERT_TRUE(again) << again.error().display();
}

}  // namespace
}  // namespace zuv::gpio::testing
