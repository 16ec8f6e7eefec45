// The GPIO service's start from its first call to the observer to its readiness, against stand-in
// peers and the simulated ESP32 board.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "esp32sim/sim.hpp"
#include "gpio/lib.hpp"
#include "msp_service/peers.hpp"
#include "support/test_runtime.hpp"
#include "support/wait_points.hpp"

namespace zuv::gpio::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto kBound = 20s;

class GpioStartUp : public ::testing::Test {
protected:
    void SetUp() override {
        auto port = sim.listen_tcp("127.0.0.1:0");
        ASSERT_TRUE(port) << port.error().display();
        // A name: its resolution, on a thread of the runtime's own, is among the wait points.
        peers.script->gpio_config.set_address("localhost");
        peers.script->gpio_config.set_port(*port);
        const auto started = peers.start(runtime.executor(), true);
        ASSERT_TRUE(started) << started.error().display();
    }

    test_support::Runtime runtime;
    esp32sim::Esp32Sim sim;
    msp::testing::ScriptedPeers peers;
    const core::ServiceAddrs& addrs = peers.addrs;
    const std::shared_ptr<msp::testing::CallLog>& calls = peers.calls;
};

// The service stopped at every wait point of its start, as a shutdown may come at any moment: its
// link to the board, the thread that resolves its name and its server end there (under the
// sanitizers; the board sees every connection end, the port is free) and it reports no failure.
TEST_F(GpioStartUp, AStopAtAnyMomentOfTheStartEndsEverythingItStarted) {
    const auto threads = test_support::threads_of_this_process();
    const auto points = test_support::drop_at_each_wait_point<asio::awaitable<core::Result<void>>>(
        [this] { return run(addrs); }, [this] { return calls->contains("NotifyReady gpio"); });
    EXPECT_TRUE(points.reached) << points.runs << " runs; " << ::testing::PrintToString(calls->entries());
    EXPECT_FALSE(calls->contains("NotifyFailed gpio"));
    EXPECT_GT(sim.accepted(), 0u);
    EXPECT_TRUE(sim.wait_ended(sim.accepted(), kBound)) << sim.ended() << " of " << sim.accepted() << " ended";
    EXPECT_FALSE(test_support::listening(addrs.gpio));
    EXPECT_EQ(test_support::threads_of_this_process(), threads);
}

}  // namespace
}  // namespace zuv::gpio::testing
