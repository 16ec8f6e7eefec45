// The gateway's start from its first call to the observer to its readiness, against a stand-in
// observer and backends that are up.

#include "gateway/lib.hpp"
#include "gateway/support.hpp"
#include "msp_service/peers.hpp"
#include "support/wait_points.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace zuv::gateway::test {
namespace {

namespace asio = boost::asio;

// The service stopped at every wait point of its start, as a shutdown may come at any moment: its
// backend clients, listener and server task end there (under the sanitizers; its port is free) and
// it reports no failure.
TEST(GatewayStartUp, AStopAtAnyMomentOfTheStartEndsEverythingItStarted) {
    test_support::Runtime runtime;
    msp::testing::ScriptedPeers peers;
    const auto started = peers.start(runtime.executor());
    ASSERT_TRUE(started) << started.error().display();
    auto nav = standins::Standin::start(runtime.executor(), standins::Kind::Nav, core::loopback6(0));
    ASSERT_TRUE(nav) << nav.error().display();
    auto vision = standins::Standin::start(runtime.executor(), standins::Kind::Vision, core::loopback6(0));
    ASSERT_TRUE(vision) << vision.error().display();
    // Up, so that no backend is retried; the start calls none of them.
    auto msp = rpc::Server::start(runtime.executor(), core::loopback6(0), rpc::MethodTable{});
    ASSERT_TRUE(msp) << msp.error().display();
    auto dxl = rpc::Server::start(runtime.executor(), core::loopback6(0), rpc::MethodTable{});
    ASSERT_TRUE(dxl) << dxl.error().display();
    auto& addrs = peers.addrs;
    const auto& calls = peers.calls;
    addrs.nav = (*nav)->local_endpoint();
    addrs.vis = (*vision)->local_endpoint();
    addrs.msp = msp->local_endpoint();
    addrs.dxl = dxl->local_endpoint();

    const auto points = test_support::drop_at_each_wait_point<asio::awaitable<core::Result<void>>>(
        [&addrs] { return run(addrs); }, [&calls] { return calls->contains("NotifyReady gateway"); });
    EXPECT_TRUE(points.reached) << points.runs << " runs; " << ::testing::PrintToString(calls->entries());
    EXPECT_FALSE(calls->contains("NotifyFailed gateway"));
    EXPECT_FALSE(test_support::listening(addrs.gateway));
}

}  // namespace
}  // namespace zuv::gateway::test
