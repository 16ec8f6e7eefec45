// The telemetry task against stand-ins for the MSP service and the navigation manager.

#include "observer/telemetry.hpp"

#include "fake_peers.hpp"
#include "runtime_fixture.hpp"
#include "core/log.hpp"
#include "rpc/server.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

namespace zuv::observer {
namespace {

using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::FakeMsp;
using testing_support::FakeNav;
using testing_support::Mode;
using testing_support::Runtime;

boost::asio::ip::tcp::endpoint any_loopback_port() { return {boost::asio::ip::address_v6::loopback(), 0}; }

void up(Registry& r, ServiceId id) {
    r.mark_starting(id);
    r.mark_running(id);
}

class Telemetry : public testing::Test {
protected:
    Telemetry() {
        msp.position.set_x(1.5);
        msp.position.set_y(-2.0);
        msp.position.set_z(3.25);
        msp.status.set_arming_flags(0x40004);
        msp.status.set_cpu_load(99);
        msp.rc.add_rc_channels(1500);
        msp.rc.add_rc_channels(-1);
        nav.command = "takeoff";
        registry->promote_initial();
    }

    void start(telemetry::Timing timing = {}) {
        msp_server.emplace(rpc::Server::start(rt.executor(), any_loopback_port(), msp.methods()).value());
        nav_server.emplace(rpc::Server::start(rt.executor(), any_loopback_port(), nav.methods()).value());
        auto addrs = core::default_service_addresses();
        addrs.msp = msp_server->local_endpoint();
        addrs.nav = nav_server->local_endpoint();
        started = std::chrono::steady_clock::now();
        rt.spawn(telemetry::run(addrs, registry, drone, timing));
    }

    // config and msp up, so the loop starts at once.
    void msp_running() {
        up(*registry, ServiceId::config);
        up(*registry, ServiceId::msp);
    }

    DroneState state() const { return drone->copy(); }

    FakeMsp msp;
    FakeNav nav;
    std::shared_ptr<Registry> registry = std::make_shared<Registry>();
    std::shared_ptr<SharedDroneState> drone = std::make_shared<SharedDroneState>();
    std::chrono::steady_clock::time_point started;
    // Last, so the servers and the task go before the fakes they call.
    Runtime rt;
    std::optional<rpc::Server> msp_server, nav_server;
};

TEST(ApiParts, Bits) {
    Registry r;
    r.promote_initial();
    EXPECT_EQ(telemetry::api_parts(r.snapshot()), 0u);
    up(r, ServiceId::config);
    up(r, ServiceId::msp);
    EXPECT_EQ(telemetry::api_parts(r.snapshot()), 1u);
    r.select_drone("TQ58");
    up(r, ServiceId::nav);
    EXPECT_EQ(telemetry::api_parts(r.snapshot()), 3u);
    up(r, ServiceId::vision);
    EXPECT_EQ(telemetry::api_parts(r.snapshot()), 7u);
    r.mark_failed(ServiceId::nav);
    EXPECT_EQ(telemetry::api_parts(r.snapshot()), 5u);
}

TEST_F(Telemetry, CopiesTheMspReadsAndTheRegistry) {
    // msp and vision running, nav disabled: api_parts 5, and the navigation manager never asked.
    up(*registry, ServiceId::config);
    registry->select_drone("TQ58");
    up(*registry, ServiceId::vision);
    registry->select_drone("XYZ");
    up(*registry, ServiceId::msp);
    ASSERT_EQ(registry->status(ServiceId::nav), ServiceStatus::Disabled);
    start();
    ASSERT_TRUE(eventually([&] {
        const auto s = state();
        return s.pos_z() == 3.25 && s.flags() == 0x40004 && s.rc_channels_size() == 2 && s.api_parts() == 5;
    }));
    const auto s = state();
    EXPECT_EQ(s.pos_x(), 1.5);
    EXPECT_EQ(s.pos_y(), -2.0);
    EXPECT_EQ(s.rc_channels(0), 1500);
    EXPECT_EQ(s.rc_channels(1), -1);
    EXPECT_EQ(s.drone_model(), "XYZ");
    EXPECT_EQ(s.command(), "");
    // Several command periods pass while position is polled; the navigation manager hears nothing.
    const auto polled = msp.position_calls.count();
    ASSERT_TRUE(eventually([&] { return msp.position_calls.count() >= polled + 4; }));
    EXPECT_EQ(nav.calls.count(), 0u);
}

TEST_F(Telemetry, FailuresZeroTheReadsButKeepTheCommand) {
    msp_running();
    registry->select_drone("VLD7");
    up(*registry, ServiceId::nav);
    start({.flags = 300ms});
    ASSERT_TRUE(eventually([&] {
        const auto s = state();
        return s.command() == "takeoff" && s.pos_x() == 1.5 && s.flags() != 0 && s.rc_channels_size() == 2;
    }));
    msp.fail_all();
    nav.mode = Mode::fail;
    const auto nav_before = nav.calls.count();
    ASSERT_TRUE(eventually([&] {
        const auto s = state();
        return s.pos_x() == 0.0 && s.pos_y() == 0.0 && s.pos_z() == 0.0 && s.flags() == 0 && s.rc_channels_size() == 0;
    }));
    ASSERT_TRUE(eventually([&] { return nav.calls.count() >= nav_before + 3; }));
    EXPECT_EQ(state().command(), "takeoff");
    EXPECT_EQ(state().api_parts(), 3u);
    EXPECT_EQ(state().drone_model(), "VLD7");
}

// One warning per failed call, with the call's status in its display form.
TEST_F(Telemetry, EachFailedCallIsLoggedOnce) {
    core::log::init_logger("trace");
    msp_running();
    registry->select_drone("VLD7");
    up(*registry, ServiceId::nav);
    msp.fail_all();
    nav.mode = Mode::fail;
    testing::internal::CaptureStderr();
    start({.flags = 300ms});
    const bool enough = eventually([&] {
        return msp.flags_calls.count() >= 2 && nav.calls.count() >= 2 && msp.position_calls.count() >= 2 &&
               msp.rc_calls.count() >= 2;
    });
    msp_server.reset();  // no more calls while the log is read
    nav_server.reset();
    rt.stop();
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(enough);
    const std::string status = rpc::Status(rpc::Code::Internal, "fake failure").display();
    const std::pair<const char*, const testing_support::CallLog*> warnings[] = {
        {"Telemetry: не удалось получить позицию: ", &msp.position_calls},
        {"Telemetry: не удалось получить флаги: ", &msp.flags_calls},
        {"Telemetry: не удалось получить команду: ", &nav.calls},
        {"Telemetry: не удалось получить последнюю RC-команду: ", &msp.rc_calls},
    };
    for (const auto& [text, calls] : warnings) {
        const std::string line = std::string("WARN     ") + text + status + "\n";
        std::size_t n = 0;
        for (auto pos = log.find(line); pos != std::string::npos; pos = log.find(line, pos + 1)) ++n;
        // Every finished call once; the last may have been cut off by the stop.
        EXPECT_LE(n, calls->count()) << text << "\n" << log;
        EXPECT_GE(n + 1, calls->count()) << text << "\n" << log;
        EXPECT_GE(n, 1u) << text;
    }
}

TEST_F(Telemetry, AnEmptyCommandIsStored) {
    msp_running();
    registry->select_drone("VLD7");
    up(*registry, ServiceId::nav);
    nav.command = "";
    drone->update([](DroneState& s) { s.set_command("stale"); });
    start();
    ASSERT_TRUE(eventually([&] { return nav.calls.count() >= 1 && state().command().empty(); }));
}

TEST_F(Telemetry, TheNavigationManagerIsAskedOnceItRuns) {
    msp_running();
    registry->select_drone("VLD7");  // nav Ready, not running
    start();
    ASSERT_TRUE(eventually([&] { return msp.position_calls.count() >= 4; }));
    EXPECT_EQ(nav.calls.count(), 0u);
    up(*registry, ServiceId::nav);
    ASSERT_TRUE(eventually([&] { return state().command() == "takeoff"; }));
}

TEST_F(Telemetry, NothingIsCalledUntilTheMspServiceRuns) {
    up(*registry, ServiceId::config);
    registry->select_drone("TQ58");  // msp Ready; a board the registry timer would copy
    start({.msp_poll = 10ms});
    // Absence can only be watched for a while: thirty looks at the status.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(msp.position_calls.count() + msp.flags_calls.count() + msp.rc_calls.count(), 0u);
    EXPECT_EQ(state().ByteSizeLong(), 0u) << "the registry timer is served only inside the loop";
    registry->mark_failed(ServiceId::msp);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(msp.position_calls.count(), 0u) << "Failed does not end the wait";
}

// The timers start before the wait for the MSP service: when the loop begins, each owes a tick
// for every period that passed, and pays them back to back.
class BurstRound : public Telemetry {
public:
    void TestBody() override {}

    void play() {
        up(*registry, ServiceId::config);
        registry->mark_starting(ServiceId::msp);
        // Looks at the status at once, then every 1 s. The flags period is longer than the test: a
        // flags call comes only from the tick its timer owes from the start.
        start({.flags = 60s});
        ASSERT_TRUE(eventually([&] { return std::chrono::steady_clock::now() - started >= 300ms; }, 1s));
        registry->mark_running(ServiceId::msp);
        ASSERT_TRUE(eventually([&] { return msp.position_calls.count() >= 6 && msp.rc_calls.count() >= 6; }, 20s));
        const auto position = msp.position_calls.times();
        const auto rc = msp.rc_calls.times();
        // The loop began at a later look, 1 s in at the earliest: four periods or more had passed,
        // and a tick owed for each.
        EXPECT_GE(position[0] - started, 950ms);
        // Never ahead of schedule: the sixth tick is due 1.25 s after the start.
        EXPECT_GE(position[5] - started, 1200ms);
        EXPECT_TRUE(eventually([&] { return msp.flags_calls.count() >= 1; }, 20s)) << "the flags timer owes its first tick";
        // On any schedule that skips or delays owed ticks, five of them span three periods or more.
        back_to_back = position[4] - position[0] < 750ms && rc[4] - rc[0] < 750ms;
    }

    bool back_to_back = false;
};

TEST(TelemetryBurst, MissedTicksAreCaughtUpInABurst) {
    // Back to back, five calls take milliseconds; a round this machine slowed past the bound is
    // played again, while a schedule that does not catch up fails every round.
    bool back_to_back = false;
    for (int round = 0; round < 3 && !back_to_back && !HasFailure(); ++round) {
        BurstRound r;
        r.play();
        back_to_back = r.back_to_back;
    }
    EXPECT_TRUE(back_to_back) << "five owed ticks served 250 ms apart, not back to back";
}

TEST_F(Telemetry, APeerThatNeverAnswersHoldsNoTimerForLong) {
    msp_running();
    msp.position_mode = Mode::hang;
    start();
    // Each position call is given up after 1 s, and RC is polled in between. (Position stays
    // behind its schedule, so it keeps winning a share of the passes: both progress slowly.)
    ASSERT_TRUE(eventually([&] { return msp.position_calls.count() >= 3 && msp.rc_calls.count() >= 3; }));
    const auto s = state();
    EXPECT_EQ(s.pos_x(), 0.0);
    EXPECT_EQ(s.rc_channels_size(), 2);
    // The first call began after the start; the second only once the first was given up, 1 s
    // after it began.
    const auto times = msp.position_calls.times();
    EXPECT_GE(times[1] - started, 1s) << "a hung call holds its timer until its deadline";
}

}  // namespace
}  // namespace zuv::observer
