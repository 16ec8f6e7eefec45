// The MSP service from its first call to the observer to serving MspService, against stand-in
// peers and the simulated flight controller: each failing step with its context and report, the
// observer's refusal, and the service end to end over gRPC.

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <filesystem>
#include <future>

#include "fcsim/sim.hpp"
#include "msp.pb.h"
#include "msp/lib.hpp"
#include "peers.hpp"
#include "table_helpers.hpp"
#include "rpc/channel.hpp"
#include "support/wait_points.hpp"

namespace zuv::msp::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using rpc::Code;

// Upper bound on every wait in these tests, so a hung service fails the test instead of blocking
// it.
constexpr auto kBound = 20s;

// Fixture that runs msp::main on rt's executor against an observer and a config server. Both
// answer from a PeerScript and record each call in a CallLog. `sim` is the flight controller the
// service links to.
class MspStartup : public ::testing::Test {
protected:
    void SetUp() override {
        // Port 0 lets the simulator pick a free loopback port, which is then written into the MSP
        // config the config peer hands out.
        auto port = sim.listen_tcp("127.0.0.1:0");
        ASSERT_TRUE(port) << port.error().display();
        script->msp_config.set_transport("tcp");
        script->msp_config.set_ip("127.0.0.1");
        script->msp_config.set_port(*port);
    }

    // If main is still running, it is cancelled with a terminal signal emitted from the runtime's
    // executor, where its coroutine runs, and is given up to kBound to end. The peer servers are
    // dropped only after that.
    void TearDown() override {
        if (main_) {
            asio::post(rt.executor(), [this] { stop_main_.emit(asio::cancellation_type::terminal); });
            main_->wait_for(kBound);
        }
        observer_.reset();
        config_.reset();
    }

    // Either peer can be left out, so a test can check how start-up behaves when it is
    // unreachable. A failed ASSERT here only leaves this helper, not the test.
    void start_peers(bool with_observer = true, bool with_config = true) {
        if (with_observer) {
            auto s = rpc::Server::start(rt.executor(), addrs.observer, observer_methods(script, log));
            ASSERT_TRUE(s) << s.error().display();
            observer_.emplace(std::move(*s));
        }
        if (with_config) {
            auto s = rpc::Server::start(rt.executor(), addrs.config, config_methods(script, log));
            ASSERT_TRUE(s) << s.error().display();
            config_.emplace(std::move(*s));
        }
    }

    void start_main() {
        // The cancellation slot bound to stop_main_ is what TearDown signals. The future carries
        // main's result back to the test thread.
        main_ = asio::co_spawn(rt.executor(), msp::main(addrs),
                               asio::bind_cancellation_slot(stop_main_.slot(), asio::use_future));
    }

    // The end of a start-up that fails (or is refused) on its own.
    core::Result<void> main_result() {
        // Waits at most kBound. On success the future is taken and main_ is reset, so TearDown
        // does not try to stop a service that has already ended.
        if (main_->wait_for(kBound) != std::future_status::ready) {
            ADD_FAILURE() << "the service did not end";
            return core::fail("did not end");
        }
        auto r = main_->get();
        main_.reset();
        return r;
    }

    template <class T>
    T on_runtime(asio::awaitable<T> task) {
        // Blocks the test thread on the future. get rethrows whatever the coroutine threw, and a
        // call that does not end within kBound is turned into an exception.
        auto f = asio::co_spawn(rt.executor(), std::move(task), asio::use_future);
        if (f.wait_for(kBound) != std::future_status::ready) throw std::runtime_error("call did not end");
        return f.get();
    }

    template <class Reply, class Req>
    std::expected<Reply, rpc::Status> call(std::string_view method, const Req& req) {
        // The coroutine takes its arguments by value, so they live in its frame. Each call opens a
        // fresh channel, and a failed connect becomes Unavailable carrying the connect error's
        // text.
        return on_runtime([](core::ServiceAddrs a, std::string path, Req r)
                              -> asio::awaitable<std::expected<Reply, rpc::Status>> {
            auto ch = co_await rpc::Channel::connect(co_await asio::this_coro::executor, a.msp);
            if (!ch) co_return std::unexpected(rpc::Status(Code::Unavailable, ch.error().display()));
            co_return co_await rpc::call<Reply>(*ch, std::move(path), r);
        }(addrs, "/zuv.msp.MspService/" + std::string(method), req));
    }

    // Start-up ended with an error whose outermost text is `context`. NotifyFailed was sent only
    // when `reported` says so, and NotifyReady was never sent.
    void expect_failure(std::string_view context, bool reported) {
        auto r = main_result();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), context);
        EXPECT_EQ(log->contains("NotifyFailed msp"), reported) << ::testing::PrintToString(log->entries());
        EXPECT_FALSE(log->contains("NotifyReady msp"));
    }

    Runtime rt;
    fcsim::FcSim sim;
    core::ServiceAddrs addrs = core::default_service_addresses();
    std::shared_ptr<PeerScript> script = std::make_shared<PeerScript>();
    std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
    std::optional<rpc::Server> observer_;
    std::optional<rpc::Server> config_;
    asio::cancellation_signal stop_main_;
    // Empty while no service is running, and again once main_result has collected its end.
    std::optional<std::future<core::Result<void>>> main_;
};

// A PermissionDenied refusal ends main successfully. After WaitForService the service makes no
// further peer call and opens no connection to the simulator.
TEST_F(MspStartup, DisabledByTheObserverEndsWithoutError) {
    script->wait_refusal = rpc::Status(Code::PermissionDenied, "msp is not used by this drone");
    start_peers();
    start_main();
    EXPECT_TRUE(main_result());
    EXPECT_EQ(log->entries(), std::vector<std::string>{"WaitForService msp"});
    EXPECT_EQ(sim.accepted(), 0u);
}

// Any other refusal ends main with exactly that status, and nothing else is logged.
TEST_F(MspStartup, OtherRefusalsEndWithTheStatusAndNoReport) {
    const rpc::Status refusal(Code::Unavailable, "dependency config failed");
    script->wait_refusal = refusal;
    start_peers();
    start_main();
    auto r = main_result();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), refusal.display());
    EXPECT_EQ(log->entries(), std::vector<std::string>{"WaitForService msp"});
}

// With no observer running, the observer call has nothing to record, so the log stays empty.
TEST_F(MspStartup, NoObserverEndsAtOnceWithoutReport) {
    start_peers(false, true);
    start_main();
    auto r = main_result();
    ASSERT_FALSE(r);
    EXPECT_TRUE(log->entries().empty());
}

TEST_F(MspStartup, NoConfigurationService) {
    start_peers(true, false);
    start_main();
    expect_failure("не удалось подключиться к config сервису", true);
}

TEST_F(MspStartup, ConfigurationRefused) {
    script->msp_config_refusal = rpc::Status(Code::Internal, "msp not available");
    start_peers();
    start_main();
    expect_failure("не удалось получить MSP конфигурацию", true);
}

TEST_F(MspStartup, LinkCannotBeCreated) {
    script->msp_config.set_ip("fc.local");  // names are never resolved
    start_peers();
    start_main();
    expect_failure("не удалось создать MSP daemon", true);
}

// The outer error gives the context, and its source gives the port and the allowed range. The
// simulator never saw a connection.
TEST_F(MspStartup, PortOutOfRangeIsAClearError) {
    script->msp_config.set_port(70000);
    start_peers();
    start_main();
    auto r = main_result();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "не удалось создать MSP daemon");
    ASSERT_NE(r.error().source(), nullptr);
    EXPECT_EQ(r.error().source()->display(), "flight controller port 70000 is outside 0 to 65535");
    EXPECT_TRUE(log->contains("NotifyFailed msp"));
    EXPECT_EQ(sim.accepted(), 0u);
}

TEST_F(MspStartup, UnreadableBoard) {
    // The simulator is scripted with a reply that the board read cannot use.
    ASSERT_TRUE(sim.script("4:payload=4142434400"));
    start_peers();
    start_main();
    expect_failure("не удалось получить данные о плате", true);
}

TEST_F(MspStartup, DroneSelectionRefused) {
    script->select_refusal = rpc::Status(Code::Internal, "observer unreachable");
    start_peers();
    start_main();
    expect_failure("не удалось выбрать конфигурацию дрона", true);
    // TQ58 is the board identifier the default simulator reports, as ServesEndToEnd checks.
    EXPECT_TRUE(log->contains("SelectConfigByDrone TQ58"));
}

// A refused readiness notification is itself reported with NotifyFailed.
TEST_F(MspStartup, ReadinessRefused) {
    script->notify_ready_refusal = rpc::Status(Code::FailedPrecondition, "msp is not starting");
    start_peers();
    start_main();
    auto r = main_result();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "не удалось уведомить observer о готовности");
    EXPECT_TRUE(log->contains("NotifyFailed msp"));
}

TEST_F(MspStartup, TakenAddressFailsBeforeReadiness) {
    asio::io_context io;
    // The acceptor only holds the service's address (`io` never runs), so the service's own gRPC
    // server cannot bind it.
    asio::ip::tcp::acceptor taken(io, addrs.msp);
    start_peers();
    start_main();
    expect_failure("MSP gRPC server ошибка", true);
}

// One service, start to finish: the board picks the drone, reads and commands go through the
// daemon to the flight controller, and the service survives the link going away.
TEST_F(MspStartup, ServesEndToEnd) {
    script->ready_flag = false;  // a reply admits, whatever its flag
    start_peers();
    start_main();
    ASSERT_TRUE(log->wait_for("NotifyReady msp", kBound)) << ::testing::PrintToString(log->entries());
    // The exact sequence of peer calls in a successful start.
    EXPECT_EQ(log->entries(), (std::vector<std::string>{"WaitForService msp", "GetMSPConfig",
                                                        "SelectConfigByDrone TQ58", "NotifyReady msp"}));

    auto board = call<BoardInfo>("GetBoardInfo", GetDataRequest{});
    ASSERT_TRUE(board) << board.error().display();
    EXPECT_EQ(board->board_identifier(), "TQ58");
    EXPECT_TRUE(call<Attitude>("GetAttitude", GetDataRequest{}));

    // A command is reflected by the next read; the last sent channels are kept as sent.
    SetRawRC rc;
    for (int v : {1000, 1100, 1200, 1300, 1400, 1500}) rc.add_rc_channels(v);
    ASSERT_TRUE(call<SetDataStatus>("SetRawRCCmd", rc));
    auto last = call<RC>("GetLastSendRC", GetDataRequest{});
    ASSERT_TRUE(last);
    EXPECT_EQ(std::vector<int>(last->rc_channels().begin(), last->rc_channels().end()),
              (std::vector<int>{1000, 1100, 1200, 1300, 1400, 1500}));
    // The read goes back to the simulator, so it reflects the command just sent.
    auto got = call<RC>("GetRC", GetDataRequest{});
    ASSERT_TRUE(got) << got.error().display();
    ASSERT_GE(got->rc_channels_size(), 6);
    EXPECT_EQ(got->rc_channels(0), 1000);
    EXPECT_EQ(got->rc_channels(1), 1100);
    EXPECT_EQ(got->rc_channels(2), 1300);  // the flight controller's third and fourth trade places
    EXPECT_EQ(got->rc_channels(3), 1200);

    // On the wire (received before the read that followed it): one MSP v2 command with the
    // no-reply flag, the channels as sent.
    const auto frames = sim.received();
    const auto rc_frame = std::find_if(frames.begin(), frames.end(), [](const auto& f) { return f.code == 200; });
    ASSERT_NE(rc_frame, frames.end());
    EXPECT_EQ(rc_frame->version, 2);
    EXPECT_EQ(rc_frame->flags, 1);
    EXPECT_EQ(rc_frame->direction, '<');
    EXPECT_EQ(testing::to_hex(rc_frame->payload), "E8 03 4C 04 B0 04 14 05 78 05 DC 05");

    SetHead bad;
    // 65536 does not fit in 16 bits, so the command is refused before anything is sent.
    bad.set_heading(65536);
    EXPECT_EQ(call<SetDataStatus>("SetHeadCmd", bad).error(),
              rpc::Status(Code::InvalidArgument, "heading must fit in u16"));

    // The flight controller goes away: reads fail until the link is back, then work again.
    const auto before = sim.accepted();
    sim.drop_connections();
    bool back = false;
    for (int i = 0; i < 20 && !back; ++i) back = call<Attitude>("GetAttitude", GetDataRequest{}).has_value();
    EXPECT_TRUE(back);
    EXPECT_GT(sim.accepted(), before);
    EXPECT_FALSE(log->contains("NotifyFailed msp"));
}

// The service stopped at every wait point of its start, as a shutdown may come at any moment: the
// link's thread, its connection to the flight controller and the server end there (under the
// sanitizers).
TEST_F(MspStartup, AStopAtAnyMomentOfTheStartEndsEverythingItStarted) {
    start_peers();
    // Threads are counted before any run, so those left behind by an interrupted start show up as
    // a difference at the end.
    const auto threads = test_support::threads_of_this_process();
    // Runs main from the factory, interrupting it at its wait points, until the readiness
    // predicate holds. The result tells whether that point was reached and how many runs it took.
    const auto points = test_support::drop_at_each_wait_point<asio::awaitable<core::Result<void>>>(
        [this] { return msp::main(addrs); }, [this] { return log->contains("NotifyReady msp"); });
    EXPECT_TRUE(points.reached) << points.runs << " runs; " << ::testing::PrintToString(log->entries());
    EXPECT_GT(sim.accepted(), 0u);
    // Every connection the simulator accepted across all runs must have ended, the msp address
    // must no longer be listening, and the thread count must be back to where it was.
    EXPECT_TRUE(sim.wait_ended(sim.accepted(), kBound)) << sim.ended() << " of " << sim.accepted() << " ended";
    EXPECT_FALSE(test_support::listening(addrs.msp));
    EXPECT_EQ(test_support::threads_of_this_process(), threads);
    EXPECT_FALSE(log->contains("NotifyFailed msp"));
}

// The server's ends of the connections accepted on `endpoint` in this process: sockets bound to
// it that have a peer (the listener has none).
std::vector<int> accepted_sockets(const asio::ip::tcp::endpoint& endpoint) {
    std::vector<int> found;
    // Each entry name in /proc/self/fd is a descriptor number.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        asio::ip::tcp::endpoint local, peer;
        socklen_t len = static_cast<socklen_t>(local.capacity());
        // getsockname fails on descriptors that are not sockets, so those are skipped.
        if (::getsockname(fd, local.data(), &len) != 0) continue;
        // Trims the endpoint to the address length the kernel wrote.
        local.resize(len);
        len = static_cast<socklen_t>(peer.capacity());
        // Only a connected socket has a peer. The listener bound to the same endpoint fails
        // getpeername and is left out.
        if (local == endpoint && ::getpeername(fd, peer.data(), &len) == 0) found.push_back(fd);
    }
    return found;
}

// Every connection the service accepted must have keep-alive on, with a 60 s idle time.
TEST_F(MspStartup, AcceptedConnectionsKeepAlive) {
    start_peers();
    start_main();
    ASSERT_TRUE(log->wait_for("NotifyReady msp", kBound)) << ::testing::PrintToString(log->entries());
    // A channel kept open across the check, so its connection surely has been accepted.
    auto checked = on_runtime([](core::ServiceAddrs a) -> asio::awaitable<std::optional<std::string>> {
        // The channel stays open in this frame while the sockets are inspected, so its connection
        // is among those found.
        auto ch = co_await rpc::Channel::connect(co_await asio::this_coro::executor, a.msp);
        if (!ch) co_return ch.error().display();
        auto attitude = co_await rpc::call<Attitude>(*ch, "/zuv.msp.MspService/GetAttitude", GetDataRequest{});
        if (!attitude) co_return attitude.error().display();
        const auto sockets = accepted_sockets(a.msp);
        if (sockets.empty()) co_return "no accepted connection found";
        for (int fd : sockets) {
            int on = 0, idle = 0;
            socklen_t len = sizeof on;
            ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &len);
            len = sizeof idle;
            ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len);
            // Returns a text for the first socket whose settings differ; a nullopt result means
            // every socket matched.
            if (on != 1 || idle != 60) co_return "keep-alive " + std::to_string(on) + ", idle " + std::to_string(idle) + " s";
        }
        co_return std::nullopt;
    }(addrs));
    EXPECT_EQ(checked, std::nullopt);
}

TEST_F(MspStartup, ReachesAFlightControllerOnIpv6) {
    // A second simulator with its own board identifier. Seeing VLD7 selected proves the service
    // reached it over IPv6 rather than the IPv4 simulator from SetUp.
    fcsim::FcSim sim6(fcsim::FcSim::Options{.board_identifier = "VLD7"});
    auto port = sim6.listen_tcp("[::1]:0");
    ASSERT_TRUE(port);
    script->msp_config.set_ip("::1");
    script->msp_config.set_port(*port);
    start_peers();
    start_main();
    ASSERT_TRUE(log->wait_for("NotifyReady msp", kBound)) << ::testing::PrintToString(log->entries());
    EXPECT_TRUE(log->contains("SelectConfigByDrone VLD7"));
}

}  // namespace
}  // namespace zuv::msp::testing
