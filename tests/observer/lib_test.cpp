// The observer's body on its fixed address (run in a namespace of its own, so the port is free).

#include "observer/lib.hpp"

#include "runtime_fixture.hpp"
#include "rpc/channel.hpp"
#include "rpc/unary.hpp"
#include "support/wait_points.hpp"

#include "observer.pb.h"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

namespace zuv::observer {
namespace {

using namespace std::chrono_literals;
using testing_support::Runtime;

TEST(ObserverBody, ServesOnTheObserverAddressFromAFreshRegistry) {
    Runtime rt;
    const auto addrs = core::default_service_addresses();
    auto ended = std::make_shared<std::promise<core::Result<void>>>();
    rt.spawn([](core::ServiceAddrs a, auto p) -> boost::asio::awaitable<void> {
        p->set_value(co_await run(a));
    }(addrs, ended));

    // The listener is up once a connection succeeds; try a bounded number of times.
    std::optional<rpc::Channel> channel;
    for (int attempt = 0; attempt < 2000 && !channel; ++attempt) {
        auto ch = rt.run(rpc::Channel::connect(rt.executor(), addrs.observer));
        if (ch) channel.emplace(std::move(*ch));
        else std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(channel) << "the observer never listened on [::1]:50060";

    ServiceRequest config;
    config.set_service_name("config");
    auto ready = rt.run(rpc::call<ReadyResponse>(*channel, "/zuv.observer.ObserverService/GetServiceReady", config));
    ASSERT_TRUE(ready.has_value());
    EXPECT_FALSE(ready->ready()) << "config is Ready, not Running";
    auto wait = rt.run(rpc::call<ReadyResponse>(*channel, "/zuv.observer.ObserverService/WaitForService", config));
    ASSERT_TRUE(wait.has_value());
    EXPECT_TRUE(wait->ready());
    auto state = rt.run(rpc::call<DroneState>(*channel, "/zuv.observer.ObserverService/GetDroneState",
                                              google::protobuf::Empty{}));
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->ByteSizeLong(), 0u);
}

TEST(ObserverBody, ABusyPortEndsItWithTransportError) {
    Runtime rt;
    const auto addrs = core::default_service_addresses();
    boost::asio::ip::tcp::acceptor holder(rt.executor(), addrs.observer);
    auto result = rt.run(run(addrs));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), "transport error");
}

// The observer stopped at every wait point of its start, as a shutdown may come at any moment: what
// it started (the server, the telemetry task) ends there, under the sanitizers, and its port is
// free again. Its readiness is its listening port.
TEST(ObserverBody, AStopAtAnyMomentOfTheStartEndsEverythingItStarted) {
    const auto addrs = core::default_service_addresses();
    const auto points = test_support::drop_at_each_wait_point<boost::asio::awaitable<core::Result<void>>>(
        [&addrs] { return run(addrs); }, [&addrs] { return test_support::listening(addrs.observer); });
    EXPECT_TRUE(points.reached) << points.runs << " runs";
    EXPECT_FALSE(test_support::listening(addrs.observer));
}

}  // namespace
}  // namespace zuv::observer
