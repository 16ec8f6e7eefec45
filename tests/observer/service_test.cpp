// ObserverService methods over the registry, without a network.

#include "service_fixture.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace zuv::observer {
namespace {

using namespace std::chrono_literals;
using testing_support::describe;
using testing_support::describe_empty;
using testing_support::ServiceFixture;
using testing_support::ServiceHarness;

// Each TEST_F below gets its own ServiceFixture, so statuses, waits and the selected drone never
// carry over from one test to the next.
class ObserverMethods : public ServiceFixture {};

// A WaitForService that is answered at once: a setup, the name asked for, the answer and the
// status the service has afterwards (as a letter: B Blocked, Y Ready, S Starting, R Running,
// F Failed, D Disabled; '-' for a name that is not a service).
struct ImmediateWait {
    // Used only as the message streamed after each failed assertion, so a failing row can be told
    // apart from the others.
    const char* name;
    // Runs against a freshly built harness before the wait is made, to put the registry in the
    // state the row needs.
    std::function<void(ServiceHarness&)> setup;
    const char* service;
    // Compared with describe() of the answer, which prints it as "code: message", for example "3:
    // unknown service: GPIO", or as "ok".
    const char* answer;
    // Checked only when the name parses to a ServiceId; the '-' rows are never compared, because
    // unknown names have no status to read.
    char after;
};

// Indexes the literal by the enum's integer value, so the letters hold only while ServiceStatus
// declares Blocked, Ready, Starting, Running, Failed and Disabled in that order; Running, at index
// 3, gives 'R'.
char letter(ServiceStatus s) { return "BYSRFD"[static_cast<int>(s)]; }

// Leaves the harness as it was built: config Ready and every other service Blocked, as the
// "YBBBBBBB" rows of the tables below show.
const std::function<void(ServiceHarness&)> kFresh = [](ServiceHarness&) {};

// A plain TEST rather than a fixture, because each row builds its own ServiceHarness.
TEST(ImmediateWait, Table) {
    // The rows show that a wait moves a Ready service to Starting but leaves Running, Failed and
    // Disabled as they are, and that a drone refusing a service answers 7 without changing a Ready
    // or Running status; once Disabled, a later drone that allows the service does not bring it
    // back.
    const ImmediateWait cases[] = {
        {"a fresh config is let through and starts", kFresh, "config", "ok", 'S'},
        {"unknown name", kFresh, "observer", "3: unknown service: observer", '-'},
        {"names are case-sensitive", kFresh, "GPIO", "3: unknown service: GPIO", '-'},
        {"the empty name", kFresh, "", "3: unknown service: ", '-'},
        {"disabled by the drone", [](auto& f) { f.select("TQ58"); }, "gpio", "7: gpio disabled for current drone", 'D'},
        {"refused by the drone while Ready",
         [](auto& f) { f.up("config"); f.up("msp"); f.select("TQ58"); }, "gpio",
         "7: gpio disabled for current drone", 'Y'},
        {"refused by the drone while Running",
         [](auto& f) { f.up("config"); f.up("msp"); f.up("dxl"); f.select("TQ58"); }, "dxl",
         "7: dxl disabled for current drone", 'R'},
        {"Disabled although a later drone allows it",
         [](auto& f) { f.up("config"); f.select("XYZ"); f.select("VLD7"); }, "gpio",
         "7: gpio disabled for current drone", 'D'},
        {"a Running service is let through and stays Running", [](auto& f) { f.up("config"); }, "config", "ok", 'R'},
        {"a Failed service", [](auto& f) { f.up("config"); f.up("msp"); f.notify_failed("dxl"); }, "dxl",
         "14: dxl упал или зависимость упала", 'F'},
        {"failed through a dependency", [](auto& f) { f.notify_failed("nav"); }, "websocket",
         "14: websocket упал или зависимость упала", 'F'},
    };
    for (const auto& c : cases) {
        ServiceHarness f;
        c.setup(f);
        auto call = f.wait(c.service);
        // An ASSERT inside the loop returns from the whole test, so a row whose call never ends
        // hides every row after it.
        ASSERT_TRUE(f.finish(call)) << c.name;
        // The answer is optional and is checked before it is dereferenced on the next line.
        ASSERT_TRUE(call->answer) << c.name;
        EXPECT_EQ(describe(*call->answer), c.answer) << c.name;
        // Returns nothing for "observer", "GPIO" and the empty name, which skips the status check
        // for those rows.
        if (auto id = service_id_from_name(c.service)) {
            EXPECT_EQ(letter(f.status(*id)), c.after) << c.name;
        }
    }
}

TEST_F(ObserverMethods, WaitIsReleasedWhenTheDependencyReportsReady) {
    // msp is asked for before config has started, so its call stays open.
    auto msp = wait("msp");
    EXPECT_FALSE(msp->ended);
    auto config = wait("config");
    ASSERT_TRUE(finish(config));
    // Gives the loop 20 ms, so a wait released too early while config is only Starting would show
    // up here.
    settle(20ms);
    EXPECT_FALSE(msp->ended) << "a Starting dependency releases nobody";
    // config moving from Starting to Running promotes msp to Ready; that releases the open call,
    // and the released call moves msp on to Starting.
    ASSERT_TRUE(notify_ready("config").has_value());
    ASSERT_TRUE(finish(msp));
    EXPECT_EQ(describe(*msp->answer), "ok");
    EXPECT_EQ(status(ServiceId::msp), ServiceStatus::Starting);
}

TEST_F(ObserverMethods, WaitEndsWhenTheServiceFails) {
    auto msp = wait("msp");
    auto gpio = wait("gpio");
    // A failed config carries the failure to the services that depend on it, and every call still
    // open on them ends with code 14.
    ASSERT_TRUE(notify_failed("config").has_value());
    ASSERT_TRUE(finish(msp));
    ASSERT_TRUE(finish(gpio));
    EXPECT_EQ(describe(*msp->answer), "14: msp упал или зависимость упала");
    EXPECT_EQ(describe(*gpio->answer), "14: gpio упал или зависимость упала");
}

TEST_F(ObserverMethods, WaitEndsWhenTheDroneDisablesTheService) {
    up("config");
    // With config up and no drone chosen, vision cannot start yet, so the call stays open.
    auto vision = wait("vision");
    EXPECT_FALSE(vision->ended);
    // This board disables vision, which ends the open wait with code 7 instead of leaving it to
    // time out.
    select("VLD7");
    ASSERT_TRUE(finish(vision));
    EXPECT_EQ(describe(*vision->answer), "7: vision disabled for current drone");
}

TEST_F(ObserverMethods, WaitEndsWhenTheDroneLetsTheServiceStart) {
    up("config");
    auto vision = wait("vision");
    // This board allows vision, so the open wait is answered ok and the service moves to Starting.
    select("TQ58");
    ASSERT_TRUE(finish(vision));
    EXPECT_EQ(describe(*vision->answer), "ok");
    EXPECT_EQ(status(ServiceId::vision), ServiceStatus::Starting);
}

TEST_F(ObserverMethods, TwoWaitersForOneServiceAreBothLetThrough) {
    up("config");
    select("TQ58");
    auto first = wait("nav");
    auto second = wait("nav");
    up("msp");  // promotes nav, which wakes both
    // Only one waiter takes nav from Ready to Starting, so the test waits for either call to end
    // rather than for a given one.
    ASSERT_TRUE(run_until([&] { return first->ended || second->ended; }));
    EXPECT_EQ(status(ServiceId::nav), ServiceStatus::Starting);
    // The other either read Ready before the change to Starting, or waits on for Running.
    ASSERT_TRUE(notify_ready("nav").has_value());
    // Once nav is Running, the remaining waiter is let through too, so both calls end with ok.
    ASSERT_TRUE(finish(first));
    ASSERT_TRUE(finish(second));
    EXPECT_EQ(describe(*first->answer), "ok");
    EXPECT_EQ(describe(*second->answer), "ok");
    EXPECT_EQ(status(ServiceId::nav), ServiceStatus::Running);
}

TEST_F(ObserverMethods, ACancelledWaiterLeavesTheServiceReady) {
    auto msp = wait("msp");
    // A terminal cancellation ends the call as aborted, with no answer to describe.
    msp->cancel.emit(boost::asio::cancellation_type::terminal);
    ASSERT_TRUE(finish(msp));
    EXPECT_TRUE(msp->aborted);
    up("config");
    settle(20ms);
    // With its only waiter gone, msp is promoted to Ready when config comes up and stays there
    // instead of moving on to Starting.
    EXPECT_EQ(status(ServiceId::msp), ServiceStatus::Ready);
    // A new wait on the Ready service is still let through at once.
    auto again = wait("msp");
    ASSERT_TRUE(finish(again));
    EXPECT_EQ(describe(*again->answer), "ok");
}

class ShortWaitLimit : public ServiceFixture {
protected:
    // Passes a 150 ms wait limit to the fixture, so the timeout path runs in a fraction of a
    // second.
    ShortWaitLimit() : ServiceFixture(150ms) {}
};


TEST_F(ShortWaitLimit, WaitGivesUpAfterItsLimit) {
    const auto start = std::chrono::steady_clock::now();
    auto vision = wait("vision");
    ASSERT_TRUE(finish(vision));
    // Only a lower bound: an answer that load delays past 150 ms still passes.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
    EXPECT_EQ(describe(*vision->answer), "4: превышено время ожидания для запуска");
    // A wait that times out leaves the service Blocked.
    EXPECT_EQ(status(ServiceId::vision), ServiceStatus::Blocked);
}

struct NotifyCase {
    const char* name;
    std::function<void(ServiceHarness&)> setup;
    const char* service;
    const char* answer;
    // One letter per status, in the order the registry's snapshot lists them.
    const char* after;  // all eight statuses afterwards
};

// A fresh registry gives "YBBBBBBB": config Ready and the other seven Blocked.
std::string letters(const Registry& r) {
    std::string out;
    for (auto s : r.snapshot().statuses) out += letter(s);
    return out;
}

// Only a Starting service, or one already Running, accepts the report; Ready, Blocked, Failed and
// Disabled answer 9 and leave every status as it was.
TEST(NotifyReady, Table) {
    const NotifyCase cases[] = {
        {"unknown name", kFresh, "Msp", "3: неизвестный сервис: Msp", "YBBBBBBB"},
        {"Starting becomes Running and promotes", [](auto& f) { f.wait("config"); }, "config", "ok", "RYBBBBBB"},
        {"Ready, never asked to start", kFresh, "config", "9: не удалось перевести сервис в статус запущенного",
         "YBBBBBBB"},
        {"Blocked", kFresh, "msp", "9: не удалось перевести сервис в статус запущенного", "YBBBBBBB"},
        {"Running again after a restart changes nothing", [](auto& f) { f.up("config"); }, "config", "ok",
         "RYBBBBBB"},
        {"Failed", [](auto& f) { f.notify_failed("gpio"); }, "gpio",
         "9: не удалось перевести сервис в статус запущенного", "YBBBBBFB"},
        {"Disabled", [](auto& f) { f.select("TQ58"); }, "gpio", "9: не удалось перевести сервис в статус запущенного",
         "YBBBBBDD"},
    };
    for (const auto& c : cases) {
        ServiceHarness f;
        c.setup(f);
        // Gives an asynchronous wait made by the setup, such as the one on config, time to move
        // its service to Starting before the report is sent.
        f.settle(1ms);
        // describe_empty prints an empty success as "ok", so accepted and refused reports compare
        // as strings alike.
        EXPECT_EQ(describe_empty(f.notify_ready(c.service)), c.answer) << c.name;
        EXPECT_EQ(letters(*f.registry), c.after) << c.name;
    }
}

// A failure spreads to the services that depend on the failed one, but Disabled services caught in
// it stay Disabled; a Disabled service that reports its own failure becomes Failed, and an unknown
// name answers 3 and changes nothing.
TEST(NotifyFailed, Table) {
    const NotifyCase cases[] = {
        {"unknown name changes nothing", kFresh, "dxl2", "3: неизвестный сервис: dxl2", "YBBBBBBB"},
        {"critical msp fails all but the disabled", [](auto& f) { f.up("config"); f.select("VLD7"); }, "msp", "ok",
         "FFDFFDFF"},
        {"nav fails its dependents", kFresh, "nav", "ok", "YBBFFFBB"},
        {"a Disabled service fails itself", [](auto& f) { f.select("TQ58"); }, "dxl", "ok", "YBBBBBDF"},
        {"a second report changes nothing more", [](auto& f) { f.notify_failed("vision"); }, "vision", "ok",
         "YBFBFBBB"},
    };
    for (const auto& c : cases) {
        ServiceHarness f;
        c.setup(f);
        // A report on a service that has already failed is still answered ok, and the statuses
        // stay as the first report left them.
        EXPECT_EQ(describe_empty(f.notify_failed(c.service)), c.answer) << c.name;
        EXPECT_EQ(letters(*f.registry), c.after) << c.name;
    }
}

// A service stopped by a signal sends no report and stays Running; started again, it asks and
// reports once more, and both must succeed.
TEST_F(ObserverMethods, RestartAfterASignalStop) {
    up("config");
    up("msp");
    // msp is already Running, so the new wait is answered ok at once and the status is not set
    // back.
    auto again = wait("msp");
    ASSERT_TRUE(finish(again));
    EXPECT_EQ(describe(*again->answer), "ok");
    EXPECT_EQ(describe_empty(notify_ready("msp")), "ok");
    EXPECT_EQ(status(ServiceId::msp), ServiceStatus::Running);
    // The rest of the registry is untouched by the restart: config and msp Running, and the two
    // services the board allows are Ready.
    EXPECT_EQ(letters(*registry), "RRBBBBYY");
}

TEST_F(ObserverMethods, GetServiceReady) {
    up("config");
    wait("msp");
    select("TQ58");
    // Running and Disabled count as ready; Starting, Ready and Blocked do not.
    const std::pair<const char*, bool> cases[] = {
        {"config", true},    // Running
        {"gpio", true},      // Disabled counts as ready
        {"msp", false},      // Starting
        {"vision", false},   // Ready
        {"gateway", false},  // Blocked
        {"observer", false}, // unknown: no error
        {"", false},
    };
    for (const auto& [name, expected] : cases) {
        ServiceRequest req;
        req.set_service_name(name);
        auto a = service->GetServiceReady(req);
        // Unknown and empty names still get an answer, with ready false rather than an error.
        ASSERT_TRUE(a.has_value()) << name;
        EXPECT_EQ(a->ready(), expected) << name;
    }
    // gpio goes from Disabled to Failed, which stops it counting as ready.
    notify_failed("gpio");
    ServiceRequest req;
    req.set_service_name("gpio");
    EXPECT_FALSE(service->GetServiceReady(req)->ready());
}

TEST_F(ObserverMethods, GetDroneCapabilities) {
    auto before = service->GetDroneCapabilities({});
    // Until a drone has been selected, the call fails with Unavailable instead of returning empty
    // capabilities.
    ASSERT_FALSE(before.has_value());
    EXPECT_EQ(before.error().code, rpc::Code::Unavailable);
    EXPECT_EQ(before.error().message, "Drone not selected yet");
    select("VLD7S");
    auto after = service->GetDroneCapabilities({});
    ASSERT_TRUE(after.has_value());
    EXPECT_TRUE(after->has_navigation());
    EXPECT_TRUE(after->has_vision());
    EXPECT_EQ(after->vision_mode(), "http");
    EXPECT_FALSE(after->has_ws_bridge());
    EXPECT_FALSE(after->has_telemetry_relay());
    EXPECT_FALSE(after->has_gpio());
    EXPECT_TRUE(after->has_dxl());
    // An unknown board is accepted but has no capabilities, so the answer is a message with no
    // field set and a byte size of 0.
    select("unknown");
    auto none = service->GetDroneCapabilities({});
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(none->ByteSizeLong(), 0u);
}

TEST_F(ObserverMethods, GetDroneStateCopiesTheRecord) {
    auto fresh = service->GetDroneState({});
    ASSERT_TRUE(fresh.has_value());
    // Before any update the record is empty, with a byte size of 0.
    EXPECT_EQ(fresh->ByteSizeLong(), 0u);
    // The update changes the shared record itself, and the next GetDroneState returns its current
    // values.
    drone->update([](DroneState& s) {
        s.set_pos_z(-2.0);
        s.set_command("hold");
        s.add_rc_channels(1500);
    });
    auto now = service->GetDroneState({});
    EXPECT_EQ(now->pos_z(), -2.0);
    EXPECT_EQ(now->command(), "hold");
    ASSERT_EQ(now->rc_channels_size(), 1);
    EXPECT_EQ(now->rc_channels(0), 1500);
}

TEST_F(ObserverMethods, DroneSelectionAlwaysSucceedsAndReplacesTheBoard) {
    select("TQ58");
    // The empty board is accepted like any other: it replaces the earlier board, and
    // drone_selected stays true.
    select("");
    EXPECT_EQ(registry->snapshot().selected_board, "");
    EXPECT_TRUE(registry->snapshot().drone_selected);
}

}  // namespace
}  // namespace zuv::observer
