// Services meeting the running observer the way they do at start: the handshake client against
// the observer's body on its fixed address (in a namespace of its own, so the port is free).

#include "observer/lib.hpp"

#include "runtime_fixture.hpp"
#include "rpc/observer_client.hpp"
#include "rpc/unary.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

namespace zuv::observer {
namespace {

using namespace std::chrono_literals;
using rpc::HandshakeEnd;
using rpc::ObserverClient;
using testing_support::Runtime;

class Handshake : public testing::Test {
protected:
    Handshake() {
        rt.spawn([](core::ServiceAddrs a) -> boost::asio::awaitable<void> { co_await run(a); }(addrs));
        // The listener is up once a connection succeeds; a bounded number of attempts.
        for (int attempt = 0; attempt < 2000 && !observer; ++attempt) {
            auto c = rt.run(ObserverClient::connect(rt.executor(), addrs.observer));
            if (c) observer.emplace(std::move(*c));
            else std::this_thread::sleep_for(10ms);
        }
    }

    // The whole handshake of one service whose start-up succeeds at once.
    core::Result<HandshakeEnd> start(const std::string& name, rpc::PermissionDenied denied = rpc::PermissionDenied::disables) {
        return rt.run(rpc::run_admitted(*observer, name, denied,
                                        [](const rpc::Admission& a) -> boost::asio::awaitable<core::Result<void>> {
                                            co_return co_await a.notify_ready();
                                        }));
    }

    void select(const std::string& board) {
        SelectRequest req;
        req.set_board(board);
        auto r = rt.run(rpc::call<google::protobuf::Empty>(observer->channel(),
                                                           "/zuv.observer.ObserverService/NotifyDroneSelected", req));
        ASSERT_TRUE(r.has_value()) << r.error().display();
    }

    const core::ServiceAddrs addrs = core::default_service_addresses();
    Runtime rt;
    std::optional<ObserverClient> observer;
};

TEST_F(Handshake, ServicesStartInDependencyOrder) {
    ASSERT_TRUE(observer) << "the observer never listened on [::1]:50060";
    auto config = start("config");
    ASSERT_TRUE(config.has_value()) << config.error().display();
    EXPECT_EQ(*config, HandshakeEnd::finished);
    auto msp = start("msp");
    ASSERT_TRUE(msp.has_value()) << msp.error().display();
    select("TQ58");
    EXPECT_EQ(start("gpio").value(), HandshakeEnd::disabled);
    EXPECT_EQ(start("nav").value(), HandshakeEnd::finished);
    EXPECT_EQ(start("websocket").value(), HandshakeEnd::finished);
    // A name the observer does not know is refused, and the refusal is the service's error.
    auto unknown = start("observer", rpc::PermissionDenied::fails);
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().display(), "code: 'Client specified an invalid argument', message: \"unknown service: observer\"");
}

// A service stopped by a signal reports nothing and is still Running; started again, its whole
// handshake succeeds.
TEST_F(Handshake, AServiceStartsAgainAfterASignalStop) {
    ASSERT_TRUE(observer);
    ASSERT_TRUE(start("config").has_value());
    auto again = start("config");
    ASSERT_TRUE(again.has_value()) << again.error().display();
    EXPECT_EQ(*again, HandshakeEnd::finished);
}

}  // namespace
}  // namespace zuv::observer
