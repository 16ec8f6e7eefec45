// The bridge's start-up, its sessions and reconnection, against scripted peers and the camera
// emulator: readiness only after the first camera connection and the bound port, every start-up
// failure, frames served by GetFrame, drone-state changes on the camera's side, the back-off in
// real time, and sessions that never overlap.

#include "camsim/camsim.hpp"
#include "support/log_capture.hpp"
#include "support/wait_points.hpp"
#include "rpc/channel.hpp"
#include "websocket/grpc_service.hpp"
#include "websocket/lib.hpp"
#include "websocket/peers.hpp"
#include "websocket/support.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>

namespace zuv::websocket {
namespace {

using namespace std::chrono_literals;
using camsim::Clock;
using client::MessageKind;
using test_support::LogCapture;
using testing::CallLog;
using testing::eventually;
using testing::PeerScript;
using testing::start;

constexpr std::string_view kGreeting = R"({"type":"proger_connect"})";
// The bound of a wait for what takes seconds by design (the back-off, a liveness): far beyond
// what a loaded machine adds to it.
constexpr auto kBound = 60s;

std::uint16_t free_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io, core::loopback6(0));
    return probe.local_endpoint().port();
}

std::vector<std::string> texts_of(const camsim::Record& r, int connection) {
    std::vector<std::string> out;
    for (const auto& m : r.received) {
        if (m.connection == connection && m.kind == MessageKind::text) out.push_back(m.payload);
    }
    return out;
}

// The reconnection delays the bridge chose, in the order its log gives them.
std::vector<std::string> reconnect_delays(const std::string& log) {
    static constexpr std::string_view kLine = "WebSocket: reconnect через ";
    std::vector<std::string> out;
    for (auto at = log.find(kLine); at != std::string::npos; at = log.find(kLine, at + 1)) {
        const auto from = at + kLine.size();
        out.push_back(log.substr(from, log.find('\n', from) - from));
    }
    return out;
}

class BridgeTest : public ::testing::Test {
protected:
    BridgeTest() : sim(sim_options()) {
        script->edit([&](PeerScript& s) { s.camera_url = sim.url("/stream"); });
        observer_server.emplace(*rpc::Server::start(peers.executor(), core::loopback6(0), testing::observer_methods(script, log)));
        config_server.emplace(*rpc::Server::start(peers.executor(), core::loopback6(0), testing::config_methods(script, log)));
        addrs = core::default_service_addresses();
        addrs.observer = observer_server->local_endpoint();
        addrs.config = config_server->local_endpoint();
        addrs.websocket = core::loopback6(free_port());
    }

    static camsim::Options sim_options() {
        camsim::Options o;
        o.frames = camsim::load_frames();
        o.interval = 20ms;
        return o;
    }

    std::future<core::Result<void>> start_bridge(BridgeOptions options = {}) { return start(*bridge, main_with(addrs, options)); }
    // Ends the bridge as the service's runtime does at shutdown: every task dropped where it waits.
    void stop_bridge() { bridge.reset(); }

    std::expected<CameraFrame, rpc::Status> get_frame() {
        const auto channel = rpc::Channel::lazy(peers.executor(), addrs.websocket);
        const google::protobuf::Empty request;
        return peers.run(rpc::call<CameraFrame>(channel, std::string(kGetFramePath), request));
    }

    bool port_open() { return test_support::listening(addrs.websocket); }

    // Waits until connection `number` has sent at least `count` text messages.
    bool texts_arrive(int number, std::size_t count, std::chrono::milliseconds limit = 10s) {
        return sim.wait_until([&](const camsim::Record& r) { return texts_of(r, number).size() >= count; }, limit);
    }

    test_support::Runtime peers;
    std::shared_ptr<PeerScript> script = std::make_shared<PeerScript>();
    std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
    std::optional<rpc::Server> observer_server;
    std::optional<rpc::Server> config_server;
    camsim::CameraSim sim;
    core::ServiceAddrs addrs;
    std::optional<test_support::Runtime> bridge{std::in_place};  // last, so it stops first
};

TEST(ReconnectDelay, DoublesUpToThirtySeconds) {
    const std::pair<unsigned, int> cases[] = {{0, 1}, {1, 2}, {2, 4}, {3, 8}, {4, 16}, {5, 30}, {6, 30}, {40, 30}, {4000000000u, 30}};
    for (const auto& [failed, seconds] : cases) EXPECT_EQ(reconnect_delay(failed), std::chrono::seconds(seconds)) << failed;
}

TEST_F(BridgeTest, DisabledForTheDroneEndsWithSuccessAndNoCamera) {
    LogCapture logs;
    script->edit([](PeerScript& s) { s.wait_refusal = rpc::Status(rpc::Code::PermissionDenied, "websocket disabled for current drone"); });
    auto bridge_run = start_bridge();
    ASSERT_EQ(bridge_run.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(bridge_run.get());
    EXPECT_EQ(log->entries(), std::vector<std::string>{"WaitForService websocket"});
    EXPECT_EQ(sim.record().connections, 0);
    EXPECT_FALSE(port_open());
    EXPECT_NE(logs.take().find("Websocket service disabled for current drone"), std::string::npos);
}

TEST_F(BridgeTest, FailuresBeforeThePermissionSendNoReport) {
    struct Case {
        const char* name;
        bool observer_gone;
        std::optional<rpc::Status> refusal;
        std::string error;
    };
    const Case cases[] = {
        {"no observer", true, std::nullopt, "transport error"},
        {"deadline", false, rpc::Status(rpc::Code::DeadlineExceeded, "превышено время ожидания для запуска"),
         "code: 'Deadline expired before operation could complete', message: \"превышено время ожидания для запуска\""},
        {"failed dependency", false, rpc::Status(rpc::Code::Unavailable, "websocket упал или зависимость упала"),
         "code: 'The service is currently unavailable', message: \"websocket упал или зависимость упала\""},
    };
    for (const auto& c : cases) {
        auto a = addrs;
        if (c.observer_gone) a.observer = core::loopback6(free_port());
        script->edit([&](PeerScript& s) { s.wait_refusal = c.refusal; });
        auto result = start(*bridge, main_with(a, {}));
        ASSERT_EQ(result.wait_for(10s), std::future_status::ready) << c.name;
        auto r = result.get();
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().display(), c.error) << c.name;
    }
    EXPECT_FALSE(log->contains("NotifyFailed websocket"));
    EXPECT_EQ(sim.record().connections, 0);
}

TEST_F(BridgeTest, StartUpFailuresAfterThePermissionAreReported) {
    struct Case {
        const char* name;
        std::optional<rpc::Status> camera_refusal;
        std::string url;  // empty: the emulator
        std::optional<rpc::Status> ready_refusal;
        std::string error;
        camsim::Answer answer = camsim::Answer::upgrade;
    };
    const Case cases[] = {
        {"no camera section", rpc::Status(rpc::Code::Internal, "GetCameraConfig not available"), "", std::nullopt,
         "code: 'Internal error', message: \"GetCameraConfig not available\""},
        {"camera accepts and never answers", std::nullopt, "", std::nullopt, "IO error: Connection timed out (os error 110)",
         camsim::Answer::silence},
        {"camera answers 404", std::nullopt, "", std::nullopt, "HTTP error: 404 Not Found", camsim::Answer::status},
        {"camera unreachable", std::nullopt, "ws://127.0.0.1:9/", std::nullopt, "IO error: Connection refused (os error 111)"},
        {"wss refused", std::nullopt, "wss://127.0.0.1:9/", std::nullopt, "URL error: TLS support not compiled in"},
        {"readiness refused", std::nullopt, "", rpc::Status(rpc::Code::FailedPrecondition, "не удалось перевести сервис в статус запущенного"),
         "code: 'The system is not in a state required for the operation's execution', message: \"не удалось перевести сервис в статус запущенного\""},
    };
    for (const auto& c : cases) {
        script->edit([&](PeerScript& s) {
            s.camera_refusal = c.camera_refusal;
            s.camera_url = c.url.empty() ? sim.url() : c.url;
            s.notify_ready_refusal = c.ready_refusal;
        });
        sim.answer_with(c.answer, 404);
        const auto calls_before = log->entries().size();
        // A short limit where it is what ends the attempt; elsewhere the service's own, which no
        // answer on a loaded machine comes near.
        BridgeOptions options;
        if (c.answer == camsim::Answer::silence) options.settings.connect_limit = 500ms;
        auto result = start_bridge(options);
        ASSERT_EQ(result.wait_for(kBound), std::future_status::ready) << c.name;
        auto r = result.get();
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().display(), c.error) << c.name;
        auto calls = log->entries();
        calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(calls_before));
        std::vector<std::string> expected{"WaitForService websocket", "GetCameraConfig"};
        if (c.ready_refusal) expected.push_back("NotifyReady websocket");
        expected.push_back("NotifyFailed websocket");
        EXPECT_EQ(calls, expected) << c.name;
        EXPECT_FALSE(port_open()) << c.name;
    }
    // The refused readiness released the first session.
    EXPECT_TRUE(sim.wait_until([](const auto& r) { return r.sessions_ended == 1; }, 10s));
}

TEST_F(BridgeTest, ATakenPortIsAFailureNeverReadiness) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor taken(io, addrs.websocket);
    auto result = start_bridge();
    ASSERT_EQ(result.wait_for(15s), std::future_status::ready);
    auto r = result.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "transport error");
    EXPECT_EQ(log->entries(), (std::vector<std::string>{"WaitForService websocket", "GetCameraConfig", "NotifyFailed websocket"}));
    // The first session was made and then released.
    EXPECT_TRUE(sim.wait_until([](const auto& r) { return r.connections == 1 && r.sessions_ended == 1; }, 10s));
}

TEST_F(BridgeTest, FramesAndDroneStateFlowEndToEnd) {
    script->edit([](PeerScript& s) {
        s.drone_state.set_pos_x(1.5);
        s.drone_state.set_pos_y(-2);
        s.drone_state.set_flags(3);
        s.drone_state.set_command("hover");
        s.drone_state.set_api_parts(7);
        for (int c : {1500, 1500, 1000, 1500}) s.drone_state.add_rc_channels(c);
    });
    EXPECT_EQ(get_frame().error().code, rpc::Code::Unavailable);  // not even listening yet
    auto bridge_run = start_bridge();
    ASSERT_TRUE(log->wait_for("NotifyReady websocket", 10s));
    // Readiness comes after the first connection and its greeting.
    EXPECT_GE(sim.record().connections, 1);
    EXPECT_EQ(sim.record().handshakes.at(0).substr(0, 21), "GET /stream HTTP/1.1\r");

    ASSERT_TRUE(texts_arrive(1, 6));
    EXPECT_EQ(texts_of(sim.record(), 1), (std::vector<std::string>{
                                             std::string(kGreeting),
                                             R"({"data":{"POS":{"X":1.5,"Y":-2.0,"Z":0.0}},"type":"proger_data"})",
                                             R"({"data":{"FLAGS":3},"type":"proger_data"})",
                                             R"({"data":{"COMMAND":"hover"},"type":"proger_data"})",
                                             R"({"data":{"API_PARTS":7},"type":"proger_data"})",
                                             R"({"data":{"P":0.0,"R":0.0,"T":0.0,"Y":0.0},"type":"proger_data"})",
                                         }));
    script->edit([](PeerScript& s) { s.drone_state.set_command("land"); });
    ASSERT_TRUE(texts_arrive(1, 7));
    EXPECT_EQ(texts_of(sim.record(), 1).at(6), R"({"data":{"COMMAND":"land"},"type":"proger_data"})");

    const auto frames = camsim::load_frames();
    std::set<std::pair<std::uint32_t, std::uint32_t>> sizes;
    EXPECT_TRUE(eventually([&] {
        const auto f = get_frame();
        if (f) {
            EXPECT_NE(std::ranges::find(frames, f->jpeg_data()), frames.end());
            sizes.insert({f->width(), f->height()});
        }
        return sizes.size() == frames.size();
    }, 20s));
    EXPECT_TRUE(sizes.contains({64, 48}) && sizes.contains({160, 120}));

    // An outage: the camera goes away; GetFrame keeps the last image all along.
    sim.set_streaming(false);
    sim.stop_listening();
    const auto last = get_frame();
    ASSERT_TRUE(last);
    sim.end_tcp();
    ASSERT_TRUE(sim.wait_until([](const auto& r) { return r.sessions_ended == 1; }, 10s));
    for (int i = 0; i < 3; ++i) {
        const auto during = get_frame();
        ASSERT_TRUE(during);
        EXPECT_EQ(during->SerializeAsString(), last->SerializeAsString());
    }
    // Back again: a new session greets first and sends every group again.
    sim.start_listening();
    ASSERT_TRUE(texts_arrive(2, 6, kBound));  // the back-off may have grown meanwhile
    const auto second = texts_of(sim.record(), 2);
    EXPECT_EQ(second.front(), kGreeting);
    EXPECT_EQ(second.at(3), R"({"data":{"COMMAND":"land"},"type":"proger_data"})");
    EXPECT_EQ(bridge_run.wait_for(0s), std::future_status::timeout);
    EXPECT_FALSE(log->contains("NotifyFailed websocket"));
}

// Every session fails at once while the observer refuses GetDroneState: reconnection stays at
// 1 s, each new connection is made only after the previous one is gone, and once the observer
// answers again the new relay starts from a fresh memory.
TEST_F(BridgeTest, FailingSessionsReconnectEverySecondWithoutOverlap) {
    LogCapture logs;
    script->edit([](PeerScript& s) { s.state_refusal = rpc::Status(rpc::Code::Unavailable, "observer is busy"); });
    auto bridge_run = start_bridge();
    ASSERT_TRUE(sim.wait_until([](const auto& r) { return r.connections >= 4; }, kBound));
    script->edit([](PeerScript& s) { s.state_refusal.reset(); });
    // The first connection whose relay gets its state sends the greeting and every group.
    int steady = 0;
    ASSERT_TRUE(sim.wait_until([&](const camsim::Record& r) {
        for (int k = 1; k <= r.connections; ++k) {
            if (texts_of(r, k).size() >= 5) steady = k;
        }
        return steady != 0;
    }, kBound));
    ASSERT_GE(steady, 4);
    const auto rec = sim.record();
    for (int k = 1; k < steady; ++k) {
        const auto end = std::ranges::find(rec.events, "end " + std::to_string(k));
        const auto next = std::ranges::find(rec.events, "open " + std::to_string(k + 1));
        ASSERT_NE(end, rec.events.end()) << k;
        EXPECT_LT(end - rec.events.begin(), next - rec.events.begin()) << k;
    }
    // Each delay is waited out; which delay was chosen, the log says.
    for (int k = 1; k + 1 < steady; ++k) EXPECT_GE(rec.handshake_times[k] - rec.handshake_times[k - 1], 1s) << k;
    EXPECT_EQ(texts_of(rec, steady).front(), kGreeting);
    EXPECT_EQ(texts_of(rec, steady).at(1), R"({"data":{"POS":{"X":0.0,"Y":0.0,"Z":0.0}},"type":"proger_data"})");
    stop_bridge();
    const auto text = logs.take();
    EXPECT_NE(text.find("ws session: code: 'The service is currently unavailable', message: \"observer is busy\""),
              std::string::npos);
    const auto delays = reconnect_delays(text);
    ASSERT_GE(delays.size(), static_cast<std::size_t>(steady - 1));
    for (const auto& delay : delays) EXPECT_EQ(delay, "1s") << "the delay doubled";
    EXPECT_NE(text.find("WebSocket: reconnect OK"), std::string::npos);
}

TEST_F(BridgeTest, BackOffDoublesWhileAttemptsFailAndResetsAfterSuccess) {
    LogCapture logs;
    auto bridge_run = start_bridge();
    ASSERT_TRUE(texts_arrive(1, 5));
    sim.answer_with(camsim::Answer::status, 503);
    const auto ended = Clock::now();
    sim.end_tcp();
    ASSERT_TRUE(sim.wait_until([](const auto& r) { return r.handshakes.size() >= 3; }, kBound));  // two failed
    sim.answer_with(camsim::Answer::upgrade);
    ASSERT_TRUE(sim.wait_until([](const auto& r) { return r.handshakes.size() >= 4; }, kBound));
    ASSERT_TRUE(texts_arrive(4, 5));
    const auto reconnected_at = Clock::now();
    sim.end_tcp();
    ASSERT_TRUE(sim.wait_until([](const auto& r) { return r.handshakes.size() >= 5; }, kBound));

    const auto t = sim.record().handshake_times;
    const std::pair<Clock::duration, std::chrono::seconds> gaps[] = {
        {t[1] - ended, 1s}, {t[2] - t[1], 2s}, {t[3] - t[2], 4s}, {t[4] - reconnected_at, 1s}};
    // Each handshake is noted before it is answered, so a gap holds the whole delay.
    for (const auto& [gap, delay] : gaps) EXPECT_GE(gap, delay - 20ms) << delay.count();
    stop_bridge();
    const auto text = logs.take();
    // The delays chosen, in order: doubled while attempts fail, back to the first after success.
    EXPECT_EQ(reconnect_delays(text), (std::vector<std::string>{"1s", "2s", "4s", "1s"}));
    for (const char* line : {"ws session: ws read: WebSocket protocol error: Connection reset without closing handshake",
                             "WebSocket: reconnect через 1s", "WebSocket reconnect: HTTP error: 503 Service Unavailable",
                             "WebSocket: reconnect через 2s", "WebSocket: reconnect через 4s", "WebSocket: reconnect OK"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
}

// A reconnection attempt to a camera that accepts and never answers is bounded like the first
// one: it fails as a timed-out connection and the back-off goes on.
TEST_F(BridgeTest, AReconnectionThatHangsIsGivenUp) {
    LogCapture logs;
    BridgeOptions options;
    // The first connection must be made within it too: far beyond a handshake on a loaded machine.
    options.settings.connect_limit = 3s;
    auto bridge_run = start_bridge(options);
    ASSERT_TRUE(texts_arrive(1, 5));
    sim.answer_with(camsim::Answer::silence);
    sim.end_tcp();
    ASSERT_TRUE(sim.wait_until([](const auto& r) { return r.handshakes.size() >= 3; }, kBound));
    const auto t = sim.record().handshake_times;
    // The limit, then the doubled delay; the limit runs from before the camera saw the request, so
    // what the camera sees between the two is the delay at least, however long the request took.
    EXPECT_GE(t[2] - t[1], 2s);
    stop_bridge();
    const auto text = logs.take();
    EXPECT_NE(text.find("WebSocket reconnect: IO error: Connection timed out (os error 110)"), std::string::npos);
    EXPECT_NE(text.find("WebSocket: reconnect через 2s"), std::string::npos);
}

// Liveness with the relay's pings: a camera that sends nothing but answers pings keeps its
// session past the liveness; once it freezes, the reader's limit ends the session and a new one
// follows. The service's own liveness is several times what a hundred passes take even on one
// CPU shared with eight busy processes, so only a fault ends the session early.
TEST_F(BridgeTest, PingsKeepASilentCameraUntilItFreezes) {
    sim.set_streaming(false);
    BridgeOptions options;
    options.relay_pause = 1ms;  // a ping every hundred passes, well inside the limit
    auto bridge_run = start_bridge(options);
    ASSERT_TRUE(texts_arrive(1, 5));
    // A ping on the first connection a second after its liveness would have run out: its reader
    // lived on pongs alone, and its relay with it.
    const auto opened = sim.record().handshake_times.at(0);
    ASSERT_TRUE(sim.wait_until([&](const camsim::Record& r) {
        return std::ranges::any_of(r.received, [&](const auto& m) {
            return m.connection == 1 && m.kind == MessageKind::ping && m.at - opened >= kLiveness + 1s;
        });
    }, kLiveness + kBound));
    const auto kept = sim.record();
    EXPECT_EQ(kept.connections, 1);
    EXPECT_EQ(kept.sessions_ended, 0);
    sim.freeze();
    ASSERT_TRUE(sim.wait_until([](const auto& r) { return r.connections == 2; }, kLiveness + kBound));
}

// A runtime dropped at any moment of a session, as the process's shutdown does, frees all of it
// (the sanitizer's leak check at exit is the verdict): while both tasks run, while the first to end
// is reported and the other aborted, and while the loop waits to reconnect.
TEST_F(BridgeTest, ARuntimeDroppedAtAnyMomentOfASessionFreesIt) {
    BridgeOptions options;
    options.relay_pause = 1ms;
    for (int round = 0; round < 40; ++round) {
        if (!bridge) bridge.emplace();
        auto bridge_run = start_bridge(options);
        const int connection = sim.record().connections + 1;
        ASSERT_TRUE(texts_arrive(connection, 5)) << round;
        if (round % 4 != 0) sim.end_tcp();
        if (round % 4 == 2) {
            ASSERT_TRUE(sim.wait_until([&](const auto& r) { return r.connections > connection; }, kBound));
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(round * 97 % 2000);
        while (std::chrono::steady_clock::now() < until) {
        }
        stop_bridge();
    }
}

TEST_F(BridgeTest, StoppingTheRuntimeMidSessionSendsNoReport) {
    auto bridge_run = start_bridge();
    ASSERT_TRUE(texts_arrive(1, 5));
    stop_bridge();
    EXPECT_TRUE(sim.wait_until([](const auto& r) { return r.sessions_ended == 1; }, 10s));
    EXPECT_FALSE(log->contains("NotifyFailed websocket"));
}

// The bridge stopped at every wait point of its start, up to its first camera session, as a
// shutdown may come at any moment: what it opened ends there (under the sanitizers; the camera
// sees every connection end, the port is free, no resolving thread is left) and it reports no
// failure.
TEST_F(BridgeTest, AStopAtAnyMomentOfTheStartEndsEverythingItStarted) {
    stop_bridge();  // each run brings a runtime of its own
    const auto threads = test_support::threads_of_this_process();
    // The greeting and the relay's first message on one connection.
    const auto in_session = [this] {
        const auto r = sim.record();
        for (int k = 1; k <= r.connections; ++k) {
            if (texts_of(r, k).size() >= 2) return true;
        }
        return false;
    };
    const auto points = test_support::drop_at_each_wait_point<boost::asio::awaitable<core::Result<void>>>(
        [this] { return websocket::main(addrs); }, in_session);
    EXPECT_TRUE(points.reached) << points.runs << " runs; " << ::testing::PrintToString(log->entries());
    EXPECT_FALSE(log->contains("NotifyFailed websocket"));
    EXPECT_GT(sim.record().connections, 0);
    EXPECT_TRUE(sim.wait_until([](const auto& r) { return r.sessions_ended == r.connections; }, 10s))
        << ::testing::PrintToString(sim.record().events);
    EXPECT_FALSE(port_open());
    EXPECT_EQ(test_support::threads_of_this_process(), threads);
}

}  // namespace
}  // namespace zuv::websocket
