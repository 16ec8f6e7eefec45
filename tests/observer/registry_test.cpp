// The registry's rules, driven as scenarios: each a list of operations and the statuses that
// must follow, written one letter per service in ServiceId order (config, msp, vision, nav,
// gateway, websocket, gpio, dxl): B Blocked, Y Ready, S Starting, R Running, F Failed, D Disabled.

#include "observer/registry.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace zuv::observer {
namespace {

// Maps a status to its scenario letter; Ready is 'Y' because 'R' is Running.
char letter(ServiceStatus s) {
    switch (s) {
        case ServiceStatus::Blocked: return 'B';
        case ServiceStatus::Ready: return 'Y';
        case ServiceStatus::Starting: return 'S';
        case ServiceStatus::Running: return 'R';
        case ServiceStatus::Failed: return 'F';
        case ServiceStatus::Disabled: return 'D';
    }
    // Reached only by a value outside the enumerators, which then shows as '?' in a mismatch.
    return '?';
}

ServiceId id(const std::string& name) {
    auto found = service_id_from_name(name);
    // Throwing makes a misspelt service in a scenario an error of the test rather than a silent
    // step.
    if (!found) throw std::invalid_argument("no service " + name);
    return *found;
}

// Runs one step: "init", "start X", "run X", "up X" (start and run), "select BOARD", "fail X".
void apply(Registry& r, const std::string& step) {
    std::istringstream in(step);
    std::string op, arg;
    in >> op;
    // Skips the spaces after the operation and keeps the rest of the line. So "select <empty>"
    // gives arg "<empty>", which apply maps to the empty board that no word could spell.
    std::getline(in >> std::ws, arg);
    if (op == "init") r.promote_initial();
    else if (op == "start") r.mark_starting(id(arg));
    else if (op == "run") r.mark_running(id(arg));
    else if (op == "up") { r.mark_starting(id(arg)); r.mark_running(id(arg)); }
    else if (op == "select") r.select_drone(arg == "<empty>" ? "" : arg);
    else if (op == "fail") r.mark_failed(id(arg));
    else throw std::invalid_argument("bad step " + step);
}

std::string statuses(const Registry& r) {
    std::string out;
    // Letters follow the order of snapshot().statuses, which the expected strings take as
    // ServiceId order.
    for (auto s : r.snapshot().statuses) out += letter(s);
    return out;
}

// The channels must agree with the record after every operation.
std::string channel_statuses(const Registry& r) {
    std::string out;
    // Reads each status channel's current value in service_specs() order; the comparison in
    // StatusesFollow therefore also checks that this order matches the snapshot's.
    for (const auto& spec : service_specs()) out += letter(r.status_receiver(spec.id).borrow());
    return out;
}

// One row of the table: the steps applied in order to a fresh Registry, and the letters expected
// afterwards.
struct Scenario {
    const char* name;
    std::vector<std::string> steps;
    const char* expect;
};

// Each expect string is read letter by letter in ServiceId order. For example "init", "up config",
// "start msp", "select TQ58" gives RSYBBBDD: msp is Starting, vision is promoted to Ready, nav,
// gateway and websocket stay Blocked, and gpio and dxl are Disabled by TQ58.
const Scenario kScenarios[] = {
    {"fresh registry holds everything", {}, "BBBBBBBB"},
    {"first promotion lets config through", {"init"}, "YBBBBBBB"},
    {"a Ready dependency satisfies nobody", {"init", "start config"}, "SBBBBBBB"},
    {"config running promotes msp only", {"init", "up config"}, "RYBBBBBB"},
    {"msp running promotes gpio and dxl, drone-bound services wait", {"init", "up config", "up msp"}, "RRBBBBYY"},
    {"a repeated promotion changes nothing", {"init", "up config", "up msp", "init"}, "RRBBBBYY"},
    {"TQ58 while msp starting: vision promoted, gpio and dxl disabled",
     {"init", "up config", "start msp", "select TQ58"}, "RSYBBBDD"},
    {"TQ58 then msp running promotes nav", {"init", "up config", "start msp", "select TQ58", "run msp"}, "RRYYBBDD"},
    {"gateway waits for vision, websocket only for nav",
     {"init", "up config", "start msp", "select TQ58", "run msp", "up nav"}, "RRYRBYDD"},
    {"gateway promoted once nav and vision run",
     {"init", "up config", "start msp", "select TQ58", "run msp", "up nav", "up vision"}, "RRRRYYDD"},
    {"VLD7 disables vision and websocket; gateway still needs nav",
     {"init", "up config", "up msp", "select VLD7"}, "RRDYBDYY"},
    {"VLD7: gateway no longer waits for vision", {"init", "up config", "up msp", "select VLD7", "up nav"}, "RRDRYDYY"},
    {"VLD7S disables websocket and gpio", {"init", "up config", "select VLD7S"}, "RYYBBDDB"},
    {"unknown board before msp runs disables every capability-bound service",
     {"init", "up config", "select XYZ"}, "RYDDBDDD"},
    {"empty board counts as a drone without capabilities", {"init", "up config", "select <empty>"}, "RYDDBDDD"},
    {"board match is exact", {"init", "up config", "select tq58"}, "RYDDBDDD"},
    {"after an unknown board gateway needs only msp", {"init", "up config", "select XYZ", "up msp"}, "RRDDYDDD"},
    {"promotion before disabling: gateway promoted in the same selection",
     {"init", "up config", "up msp", "select XYZ"}, "RRDDYDYY"},
    {"promoted services keep their status when the drone refuses them",
     {"init", "up config", "up msp", "start gpio", "select TQ58"}, "RRYYBBSY"},
    {"a second selection re-enables nothing", {"init", "up config", "select VLD7", "select TQ58"}, "RYDBBDDD"},
    {"a second selection never blocks a promoted service",
     {"init", "up config", "up msp", "select XYZ", "select TQ58"}, "RRDDYDYY"},
    {"gpio runs on msp alone", {"init", "up config", "up msp", "up gpio"}, "RRBBBBRY"},
    {"critical msp failure fails everything, config and running services included", {"init", "up config", "up msp", "up gpio", "fail msp"}, "FFFFFFFF"},
    {"critical failure leaves disabled services", {"init", "up config", "select TQ58", "fail config"}, "FFFFFFDD"},
    {"nav failure spreads to gateway and websocket only",
     {"init", "up config", "start msp", "select TQ58", "run msp", "up nav", "fail nav"}, "RRYFFFDD"},
    {"vision failure spreads to gateway only",
     {"init", "up config", "start msp", "select TQ58", "run msp", "up nav", "fail vision"}, "RRFRFYDD"},
    {"leaf failure spreads nowhere", {"init", "up config", "up msp", "fail dxl"}, "RRBBBBYF"},
    {"a disabled service fails itself but never a disabled dependent",
     {"init", "up config", "select XYZ", "fail nav"}, "RYDFFDDD"},
    {"failure spreads into Blocked services", {"init", "fail nav"}, "YBBFFFBB"},
    {"failed services are never promoted", {"init", "up config", "fail vision", "up msp"}, "RRFBFBYY"},
    {"failed is final", {"init", "fail config", "up config", "init", "select TQ58"}, "FFFFFFFF"},
    {"running without starting changes nothing", {"init", "run config"}, "YBBBBBBB"},
    {"starting is only from Ready", {"init", "start msp", "up config", "start config"}, "RYBBBBBB"},
};

// Runs StatusesFollow once per kScenarios row.
class RegistryScenario : public testing::TestWithParam<Scenario> {};

TEST_P(RegistryScenario, StatusesFollow) {
    const auto& sc = GetParam();
    Registry r;
    for (const auto& step : sc.steps) {
        apply(r, step);
        // Stops the scenario at the first step after which the channels and the snapshot disagree,
        // and names that step.
        ASSERT_EQ(channel_statuses(r), statuses(r)) << "after step " << step;
    }
    EXPECT_EQ(statuses(r), sc.expect) << sc.name;
}

INSTANTIATE_TEST_SUITE_P(Table, RegistryScenario, testing::ValuesIn(kScenarios), [](const auto& info) {
    std::string n;
    // Test names may hold only letters, digits and underscores, so every other character becomes
    // '_'; the cast keeps isalnum defined for bytes above 127.
    for (const char* p = info.param.name; *p; ++p) n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return n;
});

TEST(Registry, OperationResults) {
    Registry r;
    r.promote_initial();
    // mark_starting answers true only for the move from Ready to Starting.
    EXPECT_FALSE(r.mark_starting(ServiceId::msp));  // Blocked
    // mark_running returns the status held before the call: first Ready, which it leaves
    // unchanged, then Starting as it moves config to Running, then Running.
    EXPECT_EQ(r.mark_running(ServiceId::config), ServiceStatus::Ready);
    EXPECT_TRUE(r.mark_starting(ServiceId::config));
    EXPECT_FALSE(r.mark_starting(ServiceId::config));  // already Starting
    EXPECT_EQ(r.mark_running(ServiceId::config), ServiceStatus::Starting);
    EXPECT_EQ(r.mark_running(ServiceId::config), ServiceStatus::Running);
    EXPECT_EQ(r.status(ServiceId::config), ServiceStatus::Running);
}

TEST(Registry, SelectionRecordsBoardAndCapabilities) {
    Registry r;
    r.promote_initial();
    EXPECT_FALSE(r.capabilities());
    EXPECT_FALSE(r.snapshot().drone_selected);
    r.select_drone("VLD7");
    // A second selection replaces the board and capabilities but, as the scenarios show,
    // re-enables nothing.
    r.select_drone("VLD7S");
    const auto st = r.snapshot();
    EXPECT_TRUE(st.drone_selected);
    EXPECT_EQ(st.selected_board, "VLD7S");
    ASSERT_TRUE(st.capabilities);
    EXPECT_EQ(*st.capabilities, capabilities_for_board("VLD7S"));
    // gpio stayed Blocked under VLD7 (msp not running); VLD7S rules it out, so it is disabled now.
    EXPECT_EQ(st.status(ServiceId::gpio), ServiceStatus::Disabled);
    // VLD7S would allow vision (its row in kBoards reads 11111001), so Disabled here comes from
    // VLD7.
    EXPECT_EQ(st.status(ServiceId::vision), ServiceStatus::Disabled);  // from the first selection
}

TEST(ServiceTable, NamesAreExact) {
    for (const auto& spec : service_specs()) {
        EXPECT_EQ(service_id_from_name(spec.name), spec.id);
        EXPECT_EQ(service_name(spec.id), spec.name);
    }
    // Case, surrounding spaces, the observer's own name and the empty string all miss.
    for (const char* bad : {"Config", " msp", "msp ", "observer", "", "GPIO", "navigation"}) {
        EXPECT_FALSE(service_id_from_name(bad)) << '"' << bad << '"';
    }
    // A name of four bytes ending in NUL must not match msp, so the lookup goes by the whole
    // length and not up to the first NUL.
    EXPECT_FALSE(service_id_from_name(std::string_view("msp\0", 4)));
}

struct BoardRow {
    const char* board;
    Capabilities caps;
    // For VLD7, 11011011 allows every service except vision and websocket.
    const char* allowed;  // per service in ServiceId order: 1 capable, 0 not
};

// VLD7s and the empty board get default Capabilities, which allow only config, msp and gateway;
// the VLD7s row shows that board names are matched case-sensitively.
const BoardRow kBoards[] = {
    {"TQ58", {true, true, "ws", true, true, false, false}, "11111100"},
    {"VLD7", {true, false, "", false, false, true, true}, "11011011"},
    {"VLD7S", {true, true, "http", false, false, false, true}, "11111001"},
    {"VLD7s", {}, "11001000"},
    {"", {}, "11001000"},
};

TEST(Capabilities, BoardTable) {
    for (const auto& row : kBoards) {
        const auto caps = capabilities_for_board(row.board);
        EXPECT_EQ(caps, row.caps) << row.board;
        for (const auto& spec : service_specs()) {
            // Checks capability_allows for every service against the row's digit at
            // index_of(spec.id).
            EXPECT_EQ(capability_allows(caps, spec.id), row.allowed[index_of(spec.id)] == '1')
                << row.board << " " << spec.name;
        }
    }
}

TEST(Capabilities, WebsocketNeedsBridgeOrRelay) {
    Capabilities relay_only;
    relay_only.has_telemetry_relay = true;
    Capabilities bridge_only;
    bridge_only.has_ws_bridge = true;
    EXPECT_TRUE(capability_allows(relay_only, ServiceId::websocket));
    EXPECT_TRUE(capability_allows(bridge_only, ServiceId::websocket));
    // Default Capabilities have neither bridge nor relay.
    EXPECT_FALSE(capability_allows(Capabilities{}, ServiceId::websocket));
}

TEST(Capabilities, EverythingAllowedBeforeSelection) {
    // With no drone selected (std::nullopt), every service is allowed, so capabilities disable
    // nothing before a selection.
    for (const auto& spec : service_specs()) EXPECT_TRUE(capability_allows(std::nullopt, spec.id));
}

}  // namespace
}  // namespace zuv::observer
