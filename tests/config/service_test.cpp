// ConfigService over gRPC on loopback: the getters by path and label, absent sections, drone
// selection against a fake observer that is up, down, or slow.

#include "config/defaults.hpp"
#include "config/grpc_service.hpp"
#include "config/run.hpp"
#include "config/service_methods.hpp"
#include "core/addresses.hpp"
#include "msp_service/peers.hpp"
#include "rpc/server.hpp"
#include "rpc/unary.hpp"
#include "support.hpp"
#include "support/test_runtime.hpp"
#include "support/wait_points.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <filesystem>
#include <mutex>

// GCC 12 reports coroutine lambdas' frame deallocation as a mismatched delete (a known false
// positive of its coroutine lowering).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zuv::config {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace pb = google::protobuf;
using pb::util::MessageDifferencer;
using namespace std::chrono_literals;
using testing::ScratchDir;

// Every method's full name is this prefix plus its bare name, as call_raw and the typed calls
// build it.
constexpr std::string_view prefix = "/zuv.config.ConfigService/";

// Runs one test body on a fresh runtime of two threads, like a service's, bounded in time.
void run_async(std::function<asio::awaitable<void>()> body) {
    asio::io_context io;
    std::atomic<bool> done = false;
    std::exception_ptr failure;
    // The completion handler keeps the body's exception and stops the context, so both run_for
    // calls return as soon as the body ends.
    asio::co_spawn(io, body(), [&](std::exception_ptr e) {
        failure = e;
        done = true;
        io.stop();
    });
    // A second thread runs the same context, so handlers may run on two threads at once; each run
    // is bounded to 20 s.
    std::thread second([&io] { io.run_for(20s); });
    io.run_for(20s);
    // Stopping the context after the main run ends makes the second thread's run return too, so
    // the join does not wait out its full bound.
    io.stop();
    second.join();
    ASSERT_TRUE(done) << "test body did not finish within 20 s";
    // Rethrowing on the test thread turns a throw inside the body, such as one from start_service,
    // into a test failure.
    if (failure) std::rethrow_exception(failure);
}

// An observer that records every board it is told about; `hold` makes it wait for a release
// before it answers.
struct FakeObserver {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> told;  // board, camera URL served at that moment
    std::shared_ptr<ConfigGrpcService> service;             // read when told, to check consistency
    // When set, each notification waits for one value from this channel before it replies. This
    // holds a selection inside the observer until the test releases it.
    std::shared_ptr<asio::experimental::concurrent_channel<void(boost::system::error_code)>> gate;

    rpc::MethodTable methods() {
        return {{"/zuv.observer.ObserverService/NotifyDroneSelected",
                 rpc::unary<observer::SelectRequest, pb::Empty>(
                     [this](observer::SelectRequest request) -> asio::awaitable<std::expected<pb::Empty, rpc::Status>> {
                         {
                             // told is written by the observer's handler and read by the test,
                             // possibly on the other thread, so every access holds mutex.
                             const std::lock_guard lock(mutex);
                             // The camera url is read while the notification is in progress, so it
                             // records what the service was serving at the moment it told the
                             // observer.
                             told.emplace_back(request.board(),
                                               service ? service->current()->vision().camera().url() : std::string());
                         }
                         if (gate) co_await gate->async_receive(asio::use_awaitable);
                         co_return pb::Empty{};
                     })}};
    }
};

// The working directory is where the selection's reload looks for config.toml.
class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Selection reloads search the working directory, so each test runs inside its own scratch
        // directory, and TearDown restores the old one.
        saved_ = fs::current_path();
        fs::current_path(dir_.path());
    }
    void TearDown() override { fs::current_path(saved_); }
    ScratchDir dir_;
    fs::path saved_;
};

// Keeps the service, its server and a connected client together, so all three stay alive for the
// test body.
struct Started {
    std::shared_ptr<ConfigGrpcService> service;
    rpc::Server server;
    rpc::Channel client;
};

asio::awaitable<Started> start_service(Config initial, rpc::Channel observer) {
    auto ex = co_await asio::this_coro::executor;
    auto service = std::make_shared<ConfigGrpcService>(ex, std::move(initial), std::move(observer));
    // Port 0 lets the system choose a free port; the client connects to the endpoint actually
    // bound.
    auto server = rpc::Server::start(ex, core::loopback6(0), config_service_methods(service));
    // Start failures throw and reach run_async's rethrow as test failures.
    if (!server) throw std::runtime_error(server.error().display());
    auto client = co_await rpc::Channel::connect(ex, server->local_endpoint());
    if (!client) throw std::runtime_error(client.error().display());
    co_return Started{service, std::move(*server), std::move(*client)};
}

// One getter: its method name, the label its "not available" error carries, and the dotted path of
// the section it serves.
struct Getter {
    const char* method;
    const char* label;
    const char* path;
};
const Getter getters[] = {
    {"GetNavigationConfig", "GetNavigationConfig", "navigation"},
    {"GetVisionConfig", "GetVisionConfig", "vision"},
    {"GetMSPConfig", "GetMSPConfig", "msp"},
    {"GetGpioConfig", "GpioConfig", "gpio"},
    {"GetLoggerConfig", "GetLoggerConfig", "logger"},
    {"GetCameraConfig", "GetCameraConfig", "vision.camera"},
    {"GetCommandTakeoffConfig", "GetCommandTakeoffConfig", "navigation.command.cmd_takeoff"},
    {"GetCommandMoveConfig", "GetCommandMoveConfig", "navigation.command.cmd_move"},
    {"GetCommandSpeedConfig", "GetCommandSpeedConfig", "navigation.command.cmd_speed"},
    {"GetCommandYawConfig", "GetCommandYawConfig", "navigation.command.cmd_yaw"},
    {"GetLocalControllerConfig", "GetLocalControllerConfig", "navigation.local"},
    {"GetGlobalPlannerConfig", "GetGlobalPlannerConfig", "navigation.global"},
};

// The sub-message at a dotted path, and the field that holds it.
std::pair<pb::Message*, const pb::FieldDescriptor*> locate(pb::Message& root, std::string_view path) {
    // The walk goes one name at a time. For "vision.camera", the first step finds vision in the
    // root and the second finds camera in that vision message, so it returns the vision message
    // with the camera field. Each name must be a message field of the level above.
    pb::Message* parent = nullptr;
    const pb::FieldDescriptor* field = nullptr;
    pb::Message* msg = &root;
    while (!path.empty()) {
        const auto dot = path.find('.');
        field = msg->GetDescriptor()->FindFieldByName(std::string(path.substr(0, dot)));
        parent = msg;
        // MutableMessage gives the sub-message, creating it when absent, so the walk can go on to
        // the next name.
        msg = msg->GetReflection()->MutableMessage(msg, field);
        path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
    }
    return {parent, field};
}

// Bodies are sent as given, so tests can send bytes that are no valid request. The empty default
// is an empty request.
asio::awaitable<rpc::RawReply> call_raw(const rpc::Channel& channel, std::string_view method, std::string body = {}) {
    co_return co_await channel.unary(std::string(prefix) + std::string(method), std::move(body));
}

TEST_F(ServiceTest, GettersAnswerTheirSectionsByPath) {
    run_async([&]() -> asio::awaitable<void> {
        Config config = default_config();
        config.mutable_msp()->set_port(4242);  // not the default: the reply comes from this object
        auto s = co_await start_service(config, rpc::Channel::lazy(co_await asio::this_coro::executor, core::loopback6(1)));
        for (const auto& g : getters) {
            auto reply = co_await call_raw(s.client, g.method);
            EXPECT_TRUE(reply.has_value()) << g.method << ": " << (reply ? "" : reply.error().display());
            if (!reply) continue;
            auto [parent, field] = locate(config, g.path);
            // The expected section is read, by the getter's path, from the test's own copy of the
            // configuration.
            const pb::Message& expected = parent->GetReflection()->GetMessage(*parent, field);
            // New gives an empty message of the section's type to parse the reply bytes into.
            std::unique_ptr<pb::Message> got(expected.New());
            EXPECT_TRUE(got->ParseFromString(*reply)) << g.method;
            EXPECT_TRUE(MessageDifferencer::Equals(*got, expected)) << g.method;
        }
        // A request that carries fields is accepted and ignored.
        auto with_fields = co_await call_raw(s.client, "GetMSPConfig", std::string("\x08\x01", 2));
        EXPECT_TRUE(with_fields.has_value());
    });
}

TEST_F(ServiceTest, AbsentSectionAtAnyLevelFailsWithTheGettersLabel) {
    run_async([&]() -> asio::awaitable<void> {
        for (const auto& g : getters) {
            const std::string path = g.path;
            // Clear the first level and, where the path is deeper, the last one.
            std::vector<std::string> levels{path.substr(0, path.find('.'))};
            // For navigation.command.cmd_takeoff the levels are navigation and the full path; for
            // msp there is only msp.
            if (path.find('.') != std::string::npos) levels.push_back(path);
            for (const auto& level : levels) {
                Config config = default_config();
                auto [parent, field] = locate(config, level);
                // Clearing the located field leaves just that one level absent in this fresh copy.
                parent->GetReflection()->ClearField(parent, field);
                auto s = co_await start_service(config, rpc::Channel::lazy(co_await asio::this_coro::executor, core::loopback6(1)));
                auto reply = co_await call_raw(s.client, g.method);
                EXPECT_FALSE(reply.has_value()) << g.method << " without " << level;
                if (reply) continue;
                EXPECT_EQ(reply.error().code, rpc::Code::Internal) << g.method;
                // The failure is Internal, with the getter's label followed by " not available".
                EXPECT_EQ(reply.error().message, std::string(g.label) + " not available") << g.method << " without " << level;
            }
        }
        // The whole navigation section is served without its absent command sub-section.
        Config config = default_config();
        config.mutable_navigation()->clear_command();
        auto s = co_await start_service(config, rpc::Channel::lazy(co_await asio::this_coro::executor, core::loopback6(1)));
        auto reply = co_await call_raw(s.client, "GetNavigationConfig");
        EXPECT_TRUE(reply.has_value());
    });
}

TEST_F(ServiceTest, OnlyExactMethodPathsAreRouted) {
    run_async([&]() -> asio::awaitable<void> {
        auto s = co_await start_service(default_config(), rpc::Channel::lazy(co_await asio::this_coro::executor, core::loopback6(1)));
        // Routing compares whole method names: a different letter case, a trailing slash or an
        // unknown name each give Unimplemented.
        for (const char* path : {"GetMspConfig", "GetMSPConfig/", "GetConfig", "getMSPConfig"}) {
            auto reply = co_await call_raw(s.client, path);
            EXPECT_FALSE(reply.has_value()) << path;
            if (!reply) {
                EXPECT_EQ(reply.error().code, rpc::Code::Unimplemented) << path;
            }
        }
    });
}

TEST_F(ServiceTest, SelectionInstallsTheModelAndTellsTheObserver) {
    // The service starts from default_config, so gpio.address can reach it only through a
    // selection's reload of this file.
    dir_.write("config.toml", "[gpio]\naddress = \"127.0.0.1\"\n");
    run_async([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        FakeObserver fake;
        // The fake observer listens on its own loopback server, and the service's lazy channel
        // points at it.
        auto observer = rpc::Server::start(ex, core::loopback6(0), fake.methods());
        EXPECT_TRUE(observer.has_value());
        auto s = co_await start_service(default_config(), rpc::Channel::lazy(ex, observer->local_endpoint()));
        // With the service, each notification records the camera url being served.
        fake.service = s.service;

        auto camera = [&]() -> asio::awaitable<std::string> {
            auto reply = co_await rpc::call<CameraConfig>(s.client, std::string(prefix) + "GetCameraConfig", GetConfigRequest{});
            co_return reply ? reply->url() : "error: " + reply.error().display();
        };
        // Before any selection, the default camera url is served.
        EXPECT_EQ(co_await camera(), "http://10.213.47.100:81/stream");

        // Each board with the camera url expected after it is selected. TQ58 comes twice, and the
        // empty name comes last.
        const std::pair<const char*, const char*> selections[] = {
            {"TQ58", "ws://10.213.47.100:81/"},
            {"vld7", "http://10.213.47.100:81/stream"},
            {"TQ58", "ws://10.213.47.100:81/"},
            {"", "http://10.213.47.100:81/stream"},
        };
        for (const auto& [board, url] : selections) {
            SelectedDroneRequest request;
            request.set_name(board);
            auto reply = co_await rpc::call<pb::Empty>(s.client, std::string(prefix) + "SelectConfigByDrone", request);
            EXPECT_TRUE(reply.has_value()) << board;
            EXPECT_EQ(co_await camera(), url) << board;
            // The reload read config.toml again for the model.
            EXPECT_EQ(s.service->current()->gpio().address(), "127.0.0.1");
        }
        const std::lock_guard lock(fake.mutex);
        // Every selection, the empty name included, reached the observer.
        EXPECT_EQ(fake.told.size(), 4u);
        if (fake.told.size() != 4u) co_return;
        EXPECT_EQ(fake.told[0].first, "TQ58");
        EXPECT_EQ(fake.told[1].first, "vld7");
        EXPECT_EQ(fake.told[3].first, "");
    });
}

TEST_F(ServiceTest, UndecodableBoardSelectsNothing) {
    run_async([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        FakeObserver fake;
        auto observer = rpc::Server::start(ex, core::loopback6(0), fake.methods());
        auto s = co_await start_service(default_config(), rpc::Channel::lazy(ex, observer->local_endpoint()));
        // The body is no decodable SelectedDroneRequest. The reply is Internal, and its message
        // names the field that failed.
        auto reply = co_await call_raw(s.client, "SelectConfigByDrone", std::string("\x0a\x02\xffT", 4));
        EXPECT_FALSE(reply.has_value());
        if (reply) co_return;
        EXPECT_EQ(reply.error().code, rpc::Code::Internal);
        EXPECT_TRUE(reply.error().message.starts_with("failed to decode Protobuf message: ")) << reply.error().message;
        EXPECT_NE(reply.error().message.find("SelectedDroneRequest.name"), std::string::npos) << reply.error().message;
        // An empty message is an empty board: Unknown, and the observer hears "".
        auto empty = co_await call_raw(s.client, "SelectConfigByDrone");
        EXPECT_TRUE(empty.has_value());
        const std::lock_guard lock(fake.mutex);
        // Only the empty request reached the observer; the undecodable one told it nothing.
        EXPECT_EQ(fake.told.size(), 1u);
        if (!fake.told.empty()) {
            EXPECT_EQ(fake.told[0].first, "");
        }
    });
}

TEST_F(ServiceTest, SelectionStaysWhenTheObserverIsDown) {
    dir_.write("config.toml", "[msp]\nport = 1234\n");
    run_async([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        FakeObserver fake;
        auto observer = rpc::Server::start(ex, core::loopback6(0), fake.methods());
        const auto observer_endpoint = observer->local_endpoint();
        // Stopping the server leaves an endpoint with nothing behind it, so the notification
        // cannot succeed.
        observer->stop();
        auto s = co_await start_service(default_config(), rpc::Channel::lazy(ex, observer_endpoint));

        SelectedDroneRequest request;
        request.set_name("VLD7S");
        auto reply = co_await rpc::call<pb::Empty>(s.client, std::string(prefix) + "SelectConfigByDrone", request);
        // The selection reports the failed notification as an Internal error.
        EXPECT_FALSE(reply.has_value());
        if (!reply) {
            EXPECT_EQ(reply.error().code, rpc::Code::Internal);
            EXPECT_TRUE(reply.error().message.starts_with("Failed to notify observer: code: '")) << reply.error().message;
        }
        auto msp = co_await rpc::call<MspConfig>(s.client, std::string(prefix) + "GetMSPConfig", GetConfigRequest{});
        EXPECT_TRUE(msp.has_value());
        if (msp) {
            // Port 1234 comes from config.toml, so the reloaded configuration stayed installed
            // although the notification failed.
            EXPECT_EQ(msp->port(), 1234);
        }
    });
}

TEST_F(ServiceTest, ConcurrentSelectionsRunOneAtATime) {
    run_async([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        FakeObserver fake;
        // Capacity 2 lets both try_send calls below succeed at once: one release for each
        // selection.
        fake.gate = std::make_shared<asio::experimental::concurrent_channel<void(boost::system::error_code)>>(ex, 2);
        auto observer = rpc::Server::start(ex, core::loopback6(0), fake.methods());
        auto s = co_await start_service(default_config(), rpc::Channel::lazy(ex, observer->local_endpoint()));
        fake.service = s.service;

        std::atomic<int> finished = 0;
        auto select = [&](std::string board) -> asio::awaitable<void> {
            SelectedDroneRequest request;
            request.set_name(board);
            auto reply = co_await rpc::call<pb::Empty>(s.client, std::string(prefix) + "SelectConfigByDrone", request);
            EXPECT_TRUE(reply.has_value()) << board;
            ++finished;
        };
        asio::co_spawn(ex, select("TQ58"), asio::detached);
        // Wait (bounded) until the first selection is held inside the observer.
        asio::steady_timer tick(ex);
        // This polls every 5 ms, at most 4000 times (20 s), until the first selection's
        // notification is recorded and so held at the gate.
        for (int i = 0; i < 4000; ++i) {
            {
                const std::lock_guard lock(fake.mutex);
                if (!fake.told.empty()) break;
            }
            tick.expires_after(5ms);
            co_await tick.async_wait(asio::use_awaitable);
        }
        // The second selection starts while the first still waits inside the observer.
        asio::co_spawn(ex, select("VLD7"), asio::detached);
        // Give the second selection every chance to overtake; it must not swap meanwhile.
        for (int i = 0; i < 20; ++i) {
            tick.expires_after(5ms);
            co_await tick.async_wait(asio::use_awaitable);
        }
        // The TQ58 url is still served, so the second selection has not installed its
        // configuration while the first is unfinished.
        EXPECT_EQ(s.service->current()->vision().camera().url(), "ws://10.213.47.100:81/");
        // Both releases are buffered; the second notification takes its release when it arrives.
        fake.gate->try_send(boost::system::error_code{});
        fake.gate->try_send(boost::system::error_code{});
        // This waits up to 20 s more for both selections to complete.
        for (int i = 0; i < 4000 && finished < 2; ++i) {
            tick.expires_after(5ms);
            co_await tick.async_wait(asio::use_awaitable);
        }
        EXPECT_EQ(finished, 2);
        const std::lock_guard lock(fake.mutex);
        EXPECT_EQ(fake.told.size(), 2u);
        if (fake.told.size() != 2u) co_return;
        // Each board reached the observer while its own configuration was the one served.
        EXPECT_EQ(fake.told[0], std::make_pair(std::string("TQ58"), std::string("ws://10.213.47.100:81/")));
        EXPECT_EQ(fake.told[1], std::make_pair(std::string("VLD7"), std::string("http://10.213.47.100:81/stream")));
        // VLD7, selected last, is what stays served.
        EXPECT_EQ(s.service->current()->vision().camera().url(), "http://10.213.47.100:81/stream");
    });
}

// The service stopped at every wait point of its start, as a shutdown may come at any moment: what
// it opened ends there (under the sanitizers; its port is free) and it reports no failure.
TEST_F(ServiceTest, AStopAtAnyMomentOfTheStartEndsEverythingItStarted) {
    test_support::Runtime runtime;
    msp::testing::ScriptedPeers peers;
    // The scripted peers give the service its addresses, and calls records what the service sends
    // them.
    const auto started = peers.start(runtime.executor());
    ASSERT_TRUE(started) << started.error().display();
    const auto& addrs = peers.addrs;
    const auto& calls = peers.calls;

    // Each run is dropped at a different wait point of run(addrs). The second lambda checks
    // whether the peers have recorded NotifyReady from config.
    const auto points = test_support::drop_at_each_wait_point<asio::awaitable<core::Result<void>>>(
        [&addrs] { return run(addrs); }, [&calls] { return calls->contains("NotifyReady config"); });
    EXPECT_TRUE(points.reached) << points.runs << " runs; " << ::testing::PrintToString(calls->entries());
    // No run reported a failure to the peers, wherever it was dropped.
    EXPECT_FALSE(calls->contains("NotifyFailed config"));
    // After the runs, nothing listens on the config address.
    EXPECT_FALSE(test_support::listening(addrs.config));
}

}  // namespace
}  // namespace zuv::config
