// ObserverService through the shared gRPC layer: paths, decoding and the methods behind them.

#include "observer/routing.hpp"

#include "runtime_fixture.hpp"
#include "proto/utf8.hpp"
#include "rpc/channel.hpp"
#include "rpc/server.hpp"
#include "rpc/unary.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include <fmt/format.h>

namespace zuv::observer {
namespace {

using namespace std::chrono_literals;
using google::protobuf::Empty;
using testing_support::Runtime;

constexpr const char* kPrefix = "/zuv.observer.ObserverService/";

class Routing : public testing::Test {
protected:
    Routing() {
        registry->promote_initial();
        server.emplace(rpc::Server::start(rt.executor(), {boost::asio::ip::address_v6::loopback(), 0},
                                          observer_methods(service))
                           .value());
        channel.emplace(rpc::Channel::lazy(rt.executor(), server->local_endpoint()));
    }

    template <typename Reply, typename Req>
    std::expected<Reply, rpc::Status> call(const std::string& method, const Req& req, rpc::CallOptions opts = {}) {
        return rt.run(rpc::call<Reply>(*channel, kPrefix + method, req, opts));
    }
    static ServiceRequest named(const std::string& name) {
        ServiceRequest r;
        r.set_service_name(name);
        return r;
    }

    std::shared_ptr<Registry> registry = std::make_shared<Registry>();
    std::shared_ptr<SharedDroneState> drone = std::make_shared<SharedDroneState>();
    std::shared_ptr<const ObserverGrpcService> service = std::make_shared<ObserverGrpcService>(registry, drone);
    Runtime rt;
    std::optional<rpc::Server> server;
    std::optional<rpc::Channel> channel;
};

TEST_F(Routing, TheHandshakeRoundTrip) {
    auto wait = call<ReadyResponse>("WaitForService", named("config"));
    ASSERT_TRUE(wait.has_value()) << wait.error().display();
    EXPECT_TRUE(wait->ready());
    auto before = call<ReadyResponse>("GetServiceReady", named("config"));
    ASSERT_TRUE(before.has_value());
    EXPECT_FALSE(before->ready()) << "Starting is not ready";
    NotifyRequest n;
    n.set_service_name("config");
    EXPECT_TRUE((call<Empty>("NotifyReady", n).has_value()));
    EXPECT_TRUE(call<ReadyResponse>("GetServiceReady", named("config"))->ready());
    FailedRequest f;
    f.set_service_name("config");
    EXPECT_TRUE((call<Empty>("NotifyFailed", f).has_value()));
    EXPECT_EQ(registry->status(ServiceId::msp), ServiceStatus::Failed);
}

TEST_F(Routing, StatusesTravelUnchanged) {
    auto unknown = call<ReadyResponse>("WaitForService", ServiceRequest{});  // an empty message: empty name
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().code, rpc::Code::InvalidArgument);
    EXPECT_EQ(unknown.error().message, "unknown service: ");
    NotifyRequest n;
    n.set_service_name("config");
    auto refused = call<Empty>("NotifyReady", n);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, rpc::Code::FailedPrecondition);
    EXPECT_EQ(refused.error().message, "не удалось перевести сервис в статус запущенного");
    auto caps = call<DroneCapabilities>("GetDroneCapabilities", Empty{});
    ASSERT_FALSE(caps.has_value());
    EXPECT_EQ(caps.error().code, rpc::Code::Unavailable);
    EXPECT_EQ(caps.error().message, "Drone not selected yet");
}

TEST_F(Routing, SelectionThenCapabilities) {
    SelectRequest s;
    s.set_board("VLD7S");
    ASSERT_TRUE((call<Empty>("NotifyDroneSelected", s).has_value()));
    auto caps = call<DroneCapabilities>("GetDroneCapabilities", Empty{});
    ASSERT_TRUE(caps.has_value());
    EXPECT_EQ(caps->vision_mode(), "http");
    EXPECT_TRUE(caps->has_navigation() && caps->has_vision() && caps->has_dxl());
    EXPECT_FALSE(caps->has_gpio() || caps->has_ws_bridge() || caps->has_telemetry_relay());
}

TEST_F(Routing, PathsMatchExactly) {
    auto wrong_case = call<ReadyResponse>("waitForService", named("config"));
    ASSERT_FALSE(wrong_case.has_value());
    EXPECT_EQ(wrong_case.error().code, rpc::Code::Unimplemented);
    EXPECT_EQ(registry->status(ServiceId::config), ServiceStatus::Ready);

    drone->update([](DroneState& d) { d.set_drone_model("TQ58"); });
    auto with_query = call<DroneState>("GetDroneState?trace=1", Empty{});
    ASSERT_TRUE(with_query.has_value()) << with_query.error().display();
    EXPECT_EQ(with_query->drone_model(), "TQ58");
}

TEST_F(Routing, AnUndecodableRequestIsInternal) {
    // Field 1 announced with five bytes, two present.
    auto raw = rt.run(channel->unary(std::string(kPrefix) + "WaitForService", std::string("\x0a\x05" "ab", 4)));
    ASSERT_FALSE(raw.has_value());
    EXPECT_EQ(raw.error().code, rpc::Code::Internal);
    EXPECT_TRUE(raw.error().message.starts_with("failed to decode Protobuf message")) << raw.error().message;
}

// Every call is answered: a refusal whose text cannot fit one header block (64 KiB) arrives with
// its beginning, never cut inside a character.
TEST_F(Routing, RefusalsTooLongForOneHeaderBlockArriveShortened) {
    std::string cyrillic;
    for (int i = 0; i < 32768; ++i) cyrillic += "у";
    const struct {
        const char* method;
        std::string name;  // 65,536 bytes
        std::string_view refusal;
    } cases[] = {
        {"WaitForService", std::string(65536, 'x'), "unknown service: "},
        {"NotifyReady", std::string(65536, 'x'), "неизвестный сервис: "},
        {"NotifyFailed", cyrillic, "неизвестный сервис: "},
    };
    for (const auto& c : cases) {
        // The three requests have the name as their only field.
        auto reply = rt.run(channel->unary(kPrefix + std::string(c.method), named(c.name).SerializeAsString(),
                                           {.timeout = 10s}));
        ASSERT_FALSE(reply.has_value()) << c.method;
        EXPECT_EQ(reply.error().code, rpc::Code::InvalidArgument) << reply.error().display();
        const std::string& text = reply.error().message;
        const std::string whole = std::string(c.refusal) + c.name;
        EXPECT_LT(text.size(), whole.size()) << c.method;
        EXPECT_GT(text.size(), 20000u) << c.method;  // the cut keeps what fits: about a third when encoded 3:1
        EXPECT_EQ(text, whole.substr(0, text.size())) << c.method;
        EXPECT_TRUE(proto::is_utf8(text)) << c.method;
    }
}

// A caller that gives up while it waits leaves the registry as it was: msp, promoted later,
// stays Ready until another WaitForService lets it through.
TEST_F(Routing, AWaiterDroppedByItsClientChangesNothing) {
    auto gave_up = call<ReadyResponse>("WaitForService", named("msp"), {.timeout = 200ms});
    ASSERT_FALSE(gave_up.has_value());
    EXPECT_EQ(gave_up.error().code, rpc::Code::DeadlineExceeded);
    ASSERT_TRUE(call<ReadyResponse>("WaitForService", named("config")).has_value());
    NotifyRequest n;
    n.set_service_name("config");
    ASSERT_TRUE((call<Empty>("NotifyReady", n).has_value()));
    EXPECT_EQ(registry->status(ServiceId::msp), ServiceStatus::Ready);
    ASSERT_TRUE(call<ReadyResponse>("WaitForService", named("msp")).has_value());
    EXPECT_EQ(registry->status(ServiceId::msp), ServiceStatus::Starting);
}

// One held call does not hold the others: the call that releases it goes through meanwhile.
TEST_F(Routing, AWaitingCallIsReleasedByAnotherCall) {
    auto waiter = std::make_shared<std::promise<std::expected<ReadyResponse, rpc::Status>>>();
    auto result = waiter->get_future();
    rt.spawn([](rpc::Channel ch, std::shared_ptr<std::promise<std::expected<ReadyResponse, rpc::Status>>> p)
                 -> boost::asio::awaitable<void> {
        ServiceRequest r;
        r.set_service_name("msp");
        p->set_value(co_await rpc::call<ReadyResponse>(ch, std::string(kPrefix) + "WaitForService", r));
    }(*channel, waiter));
    ASSERT_TRUE(call<ReadyResponse>("WaitForService", named("config")).has_value());
    NotifyRequest n;
    n.set_service_name("config");
    ASSERT_TRUE((call<Empty>("NotifyReady", n).has_value()));
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    auto answer = result.get();
    ASSERT_TRUE(answer.has_value()) << answer.error().display();
    EXPECT_TRUE(answer->ready());
    EXPECT_EQ(registry->status(ServiceId::msp), ServiceStatus::Starting);
}

// A client that resets its waiting WaitForService("msp") and, in the same write, sends the
// NotifyReady("config") that lets msp through: the reset takes effect first, so the abandoned
// waiter marks nothing and a real waiter after it is let through at once. The write is made by a
// raw HTTP/2 peer (abandoned_wait_peer.py), against a fresh registry each trial.
TEST(AbandonedWait, AResetInTheSameWriteAsThePromotionChangesNothing) {
    for (int trial = 0; trial < 20; ++trial) {
        auto registry = std::make_shared<Registry>();
        registry->promote_initial();
        auto service = std::make_shared<ObserverGrpcService>(registry, std::make_shared<SharedDroneState>());
        Runtime rt;
        auto server = rpc::Server::start(rt.executor(), {boost::asio::ip::address_v6::loopback(), 0},
                                         observer_methods(service));
        ASSERT_TRUE(server.has_value());
        const std::string command = fmt::format("timeout 30 /usr/bin/python3 {}/tests/observer/abandoned_wait_peer.py {}",
                                                ZUV_SOURCE_DIR, server->local_endpoint().port());
        ASSERT_EQ(std::system(command.c_str()), 0) << "trial " << trial;
        EXPECT_EQ(registry->status(ServiceId::msp), ServiceStatus::Starting) << "trial " << trial;
    }
}

}  // namespace
}  // namespace zuv::observer
