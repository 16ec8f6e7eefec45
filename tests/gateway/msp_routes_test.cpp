// The MSP routes end to end: the gateway in front of the real MSP service, whose daemon talks
// MSP to the simulated flight controller. Reads are checked from the controller's payload to the
// exact body; commands from the body to the frame on the wire and to a later read; failures by
// their 500 and their one log line; rejected bodies by their exact text, with no call at all.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "gateway/msp_backend.hpp"
#include "gateway/routers/msp_routes.hpp"
#include "gateway/support.hpp"
#include "proto/json.hpp"
#include "rpc/channel.hpp"
#include "support/hex.hpp"
#include "support/log_capture.hpp"

namespace zuv::gateway::test {
namespace {

using namespace std::chrono_literals;
using test_support::LogCapture;

// Each route in the tables below is written without this prefix; get_route and post_route put it
// in front of every path they send.
const std::string kPrefix = "/zuv-api/gateway/msp";
// k400 and k422 open the gateway's own plain-text answers: k400 when the body does not parse as
// JSON or has more after its value, k422 when it parses but does not fit the command's shape.
const std::string k400 = "Failed to parse the request body as JSON: ";
const std::string k422 = "Failed to deserialize the JSON body into the target type: ";
// kInvalid and kInternal open the log lines for statuses that come back from the MSP service; the
// tables append the status message after them, in quotes as the log prints it.
const std::string kInvalid = "gRPC: code: 'Client specified an invalid argument', message: ";
const std::string kInternal = "gRPC: code: 'Internal error', message: ";

using test_support::hex;
using test_support::to_hex;

// The error lines of a captured log whose message is exactly `message` (with `then_source`:
// `message` followed by the status's ", source: ...").
std::size_t error_lines(const std::string& log, const std::string& message, bool then_source = false) {
    // Counts rather than finds, so tests can expect exactly 1 and catch a failure that is logged
    // twice as well as one that is not logged.
    std::size_t n = 0;
    std::size_t start = 0;
    // Walks the log one line at a time; an empty log gives 0, and a last line without a newline
    // runs to the end of the log.
    while (start < log.size()) {
        std::size_t end = log.find('\n', start);
        if (end == std::string::npos) end = log.size();
        const std::string_view line(log.data() + start, end - start);
        // Without then_source the line must end with a space and then `message`, so a line whose
        // message only ends with the same words does not match; with then_source the message may
        // sit anywhere, as long as ", source: " follows it.
        const bool matches = then_source ? line.find(" " + message + ", source: ") != std::string_view::npos
                                         : line.ends_with(" " + message);
        // Only lines that also contain ERROR count, so the same text logged at another level is
        // not counted.
        if (line.find("ERROR") != std::string_view::npos && matches) ++n;
        // On the last line `end` equals log.size(), so `start` moves past the end and the loop
        // stops.
        start = end + 1;
    }
    return n;
}

// Each test gets its own simulated controller, MSP service and gateway, so scripts, frames and
// logs do not carry from one test into the next.
class MspRoutesTest : public ::testing::Test {
protected:
    // HEAD is flagged to send_once, since its answer carries a Content-Length but no body to read.
    Reply get_route(const std::string& path, const std::string& method = "GET") {
        return send_once(gateway.address(), get(kPrefix + path, "", method), method == "HEAD");
    }
    // An empty content_type is passed on to post(); the loop over command routes at the end uses
    // this to send a request with no usable type.
    Reply post_route(const std::string& path, std::string_view body, const std::string& content_type = "application/json") {
        return send_once(gateway.address(), post(kPrefix + path, body, content_type));
    }
    // The frames the controller has received since the last look, once `count` have come (at
    // most 5 s); commands are sent after the answer, so they are waited for.
    std::vector<fcsim::Received> frames(std::size_t count) {
        // A timeout is recorded as a failure but not fatal: whatever arrived is still returned,
        // and callers then check its size.
        EXPECT_TRUE(backend.sim().wait_received(count, 5s)) << "frames received: " << backend.sim().received_count();
        auto got = backend.sim().received();
        // Clearing makes `count` relative to the previous call, so each call sees only the frames
        // sent since then.
        backend.sim().clear_received();
        return got;
    }
    // An accepted command is answered at once with an empty JSON object; its frame reaches the
    // wire afterwards.
    void expect_ok_command(const Reply& r) {
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("content-type"), "application/json");
        EXPECT_EQ(r.body, "{}");
    }
    // A failure's reason goes only to the log: the client sees a bare 500 with no body and no
    // content type.
    void expect_failed(const Reply& r) {
        EXPECT_EQ(r.status, 500);
        EXPECT_FALSE(r.has("content-type"));
        EXPECT_EQ(r.body, "");
    }

    // A read waits 1 s for its reply (the service's text still says 5 s), and the link waits
    // far longer than that for the controller's answer, so a slow controller meets the deadline.
    static msp::DaemonOptions options() {
        // With the slow-controller test's 5000 ms delay this 1000 ms deadline runs out first,
        // while the 10000 ms link wait does not, so the failure logged is the deadline's and not
        // the link's.
        msp::DaemonOptions o;
        o.reply_deadline = 1000ms;
        o.tcp.reply = 10000ms;
        return o;
    }

    // Declared before `gateway`, so it is built first and its endpoint exists when the gateway is
    // built, and it is destroyed after the gateway.
    MspBackend backend{options()};
    Gateway gateway{backend.endpoint()};
};

// ---- reads ----------------------------------------------------------------------------------

struct ReadCase {
    const char* path;  // below the prefix
    // The MSP code the simulator is scripted to answer, which must be the code this route's read
    // sends.
    std::uint16_t code;
    const char* payload;  // what the flight controller answers, in hex
    const char* body;
};

// At least one case per GET route, which the first loop of the next test checks, then edge
// payloads: empty lists, text with characters JSON must escape, bytes that are not valid UTF-8,
// and all-zero or single-unit values.
const ReadCase kReads[] = {
    {"/api_version", 1, "000205",
     R"({"api_version_major":2,"api_version_minor":5,"msp_protocol_version":0})"},
    {"/fc_version", 3, "07010009",
     R"({"fc_version_major":7,"fc_version_minor":1,"fc_version_patch":0})"},
    {"/board_info", 4, "5451353801020104055A55564643",
     R"({"board_identifier":"TQ58","comm_capabilities":4,"hardware_revision":513,"osd_support":1,"target_name":"ZUVFC","target_name_length":5})"},
    {"/build_info", 5, "446563203132203230323631333A31353A313861626331323334",
     R"({"build_date":"Dec 12 2026","build_time":"13:15:18","git_revision":"abc1234"})"},
    {"/name", 10, "",
     R"({"craft_name":""})"},
    {"/nav_poshold", 12, "01F401C8002C0196001E01DC05",
     R"({"max_auto_climb_rate":200,"max_auto_speed":500,"max_manual_climb_rate":150,"max_manual_speed":300,"mc_alt_hold_throttle_type":1,"mc_hover_throttle":1500,"mc_max_bank_angle":30,"user_control_mode":1})"},
    {"/led_colors", 46, "000000007800FF80",
     R"({"colors":[{"hue":0,"saturation":0,"value":0},{"hue":120,"saturation":255,"value":128}]})"},
    {"/led_strip_config", 48, "78563412",
     R"({"leds":[{"color":13,"direction":8,"function":6,"overlay":5,"params":1,"x":7,"y":8}]})"},
    {"/sonar_altitude", 58, "FFFFFFFF",
     R"({"rangefinder_altitude":-1})"},
    {"/status", 101, "AC0D00002300FFFFFFFF02",
     R"({"active_modes_low":4294967295,"cycle_time":3500,"i2c_errors":0,"profile":2,"sensor_status":35})"},
    {"/imu", 102, "FFFF020000FE0400050006000080FF7F0900",
     R"({"acc_x":-1,"acc_y":2,"acc_z":-512,"gyro_x":4,"gyro_y":5,"gyro_z":6,"mag_x":-32768,"mag_y":32767,"mag_z":9})"},
    {"/motor", 104, "E8034C04B004FFFF07",
     R"({"motors":[1000,1100,1200,65535]})"},
    {"/rc", 105, "DC057805E8034006D007",
     R"({"rc_channels":[1500,1400,1600,1000,2000]})"},
    {"/attitude", 108, "2300F4FF0E01",
     R"({"pitch":-12,"roll":35,"yaw":270})"},
    {"/altitude", 109, "98000000FDFF95000000",
     R"({"baro_altitude":149,"estimated_altitude":152,"variometer":-3})"},
    {"/analog", 110, "795E01FF03E204",
     R"({"amperage":1250,"mah_drawn":350,"rssi":1023,"vbat":121})"},
    {"/nav_status", 121, "01020304056701",
     R"({"active_wp_action":3,"active_wp_number":4,"nav_error":5,"nav_mode":1,"nav_state":2,"target_heading":359})"},
    {"/led_strip_mode_color", 127, "000102",
     R"({"mode_color":[{"color_index":2,"direction_or_special_index":1,"mode_index":0}]})"},
    {"/battery_state", 130, "049808A52C01F1FF007206",
     R"({"amperage":-15,"battery_state":0,"capacity":2200,"cell_count":4,"mah_drawn":300,"vbat_actual":1650,"vbat_scaled":165})"},
    {"/status_ex", 150, "AC0D0100230007000000001900000103",
     R"({"acc_calib_axis_flags":3,"active_modes_low":7,"arming_flags":256,"cpu_load":25,"cycle_time":3500,"i2c_errors":1,"profile":0,"sensor_status":35})"},
    {"/sensor_status", 151, "010101000102030009",
     R"({"acc_status":1,"baro_status":1,"gps_status":2,"gyro_status":1,"mag_status":0,"optflow_status":9,"overall_health":1,"pitot_status":0,"rangefinder_status":3})"},
    {"/uid", 160, "01000000FFFFFFFF78563412",
     R"({"uid0":1,"uid1":4294967295,"uid2":305419896})"},
    {"/position", 222, "40E20100FFFFFFFF00000000",
     R"({"x":1.23456,"y":-0.00001,"z":0.0})"},
    {"/velocity", 223, "DC050000FFFFFFFFFFFFFF7F",
     R"({"x":1.5,"y":-0.001,"z":2147483.647})"},
    // Lists may be empty; text comes as it is, escaped only where JSON needs it.
    {"/motor", 104, "", R"({"motors":[]})"},
    {"/led_colors", 46, "", R"({"colors":[]})"},
    {"/led_strip_config", 48, "", R"({"leds":[]})"},
    {"/led_strip_mode_color", 127, "", R"({"mode_color":[]})"},
    {"/name", 10, "41225C0009", R"({"craft_name":"A\"\\\u0000\t"})"},
    {"/name", 10, "D094FF", "{\"craft_name\":\"\xD0\x94\xEF\xBF\xBD\"}"},
    {"/status", 101, "0000000000000000000000", R"({"active_modes_low":0,"cycle_time":0,"i2c_errors":0,"profile":0,"sensor_status":0})"},
    {"/position", 222, "010000000000000000000000", R"({"x":0.00001,"y":0.0,"z":0.0})"},
    {"/velocity", 223, "0000000001000000FFFFFFFF", R"({"x":0.0,"y":0.001,"z":-0.001})"},
};

TEST_F(MspRoutesTest, EveryReadAnswersTheControllersPayloadAsJson) {
    // Every GET row of the route table must appear in kReads, so a read route added to the table
    // without a case fails here.
    for (const routers::RouteRow& row : routers::msp_routes.rows) {
        if (row.verb != routers::Verb::Get) continue;
        bool covered = false;
        // Matched by path alone; several cases for one path count once.
        for (const ReadCase& c : kReads) covered = covered || row.path == c.path;
        EXPECT_TRUE(covered) << row.path << " has no case";
    }
    for (const ReadCase& c : kReads) {
        SCOPED_TRACE(std::string(c.path) + " <- " + c.payload);
        fcsim::Behaviour answer;
        answer.payload = hex(c.payload);
        // The script replaces the simulator's own answer for this code only, until clear_scripts.
        backend.sim().script(c.code, answer);
        const Reply r = get_route(c.path);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("content-type"), "application/json");
        EXPECT_EQ(r.body, c.body);
        // HEAD runs the same read and leaves the body out.
        const Reply head = get_route(c.path, "HEAD");
        EXPECT_EQ(head.status, 200);
        // The HEAD length is the byte count of the GET body: for the empty name case,
        // {"craft_name":""} is 17 bytes, so content-length is "17".
        EXPECT_EQ(head.header("content-length"), std::to_string(std::string_view(c.body).size()));
        // Cleared per case, since later cases reuse codes (/motor, /name and others appear twice)
        // and the next one may expect the same or another answer.
        backend.sim().clear_scripts();
    }
}

// Unscripted, every read answers the simulator's own values: a body that reads back into the
// reply message and writes out unchanged (every field, in key order), and for the readings that
// stay put, the very body the MSP service's own reply to a direct call makes.
TEST_F(MspRoutesTest, EveryReadAnswersTheSimulatorsOwnValues) {
    // Readings that do not change between two calls; the others (attitude, altitude and the like)
    // may move, so for them only the JSON round trip is checked.
    const std::set<std::string_view> steady = {"/api_version", "/fc_version", "/board_info", "/build_info",
                                               "/name", "/uid", "/nav_poshold", "/led_colors",
                                               "/led_strip_config", "/led_strip_mode_color", "/rc", "/motor"};
    test_support::Runtime runtime;
    // A channel straight to the MSP service, bypassing the gateway, for the comparison below; it
    // uses its own runtime.
    const auto channel = rpc::Channel::lazy(runtime.executor(), backend.endpoint());
    for (const routers::RouteRow& row : routers::msp_routes.rows) {
        if (row.verb != routers::Verb::Get) continue;
        SCOPED_TRACE(row.path);
        const Reply r = get_route(std::string(row.path));
        ASSERT_EQ(r.status, 200);
        // New() on the row's reply prototype gives an empty message of that reply's type.
        std::unique_ptr<google::protobuf::Message> reply(row.reply().New());
        ASSERT_TRUE(proto::read_json_body(r.body, *reply).has_value()) << r.body;
        // Parsing the body and writing it out again must give the same text, so the body holds
        // every field and in the order to_json writes them.
        EXPECT_EQ(proto::to_json(*reply), r.body);
        if (!steady.contains(row.path)) continue;
        // The RPC name is the service's full path plus the row's rpc; an empty request string is
        // sent, and the result is the reply's serialized bytes.
        auto direct = runtime.run(channel.unary("/zuv.msp.MspService/" + std::string(row.rpc), std::string()));
        ASSERT_TRUE(direct.has_value()) << direct.error().display();
        std::unique_ptr<google::protobuf::Message> expected(row.reply().New());
        ASSERT_TRUE(expected->ParseFromString(*direct));
        // The gateway's body for a steady reading must be what to_json makes of the service's
        // direct reply.
        EXPECT_EQ(r.body, proto::to_json(*expected));
    }
}

TEST_F(MspRoutesTest, ReadsRefusePostAndCommandsRefuseGet) {
    // Every row is tried with the verb it does not take: reads with POST, commands with GET.
    for (const routers::RouteRow& row : routers::msp_routes.rows) {
        SCOPED_TRACE(row.path);
        const std::string path(row.path);
        const bool read = row.verb == routers::Verb::Get;
        const Reply r = read ? post_route(path, "{}") : get_route(path);
        EXPECT_EQ(r.status, 405);
        // A read's Allow lists HEAD beside GET, since HEAD runs the same read; a command allows
        // POST only.
        EXPECT_EQ(r.header("allow"), read ? "GET,HEAD" : "POST");
        EXPECT_EQ(r.body, "");
        if (!read) {
            // HEAD is refused on commands too, as it goes only with GET.
            EXPECT_EQ(get_route(path, "HEAD").status, 405);
        }
    }
    // Nothing reached the flight controller: the next frame it gets is this read's.
    ASSERT_EQ(get_route("/api_version").status, 200);
    const auto got = frames(1);
    ASSERT_EQ(got.size(), 1u);
    // Code 1 is the /api_version read, as in kReads.
    EXPECT_EQ(got[0].code, 1);
}

// Reads the controller answers too short for: 500 and the MSP service's text, once.
struct ShortCase {
    const char* path;
    std::uint16_t code;
    const char* payload;
    const char* message;
};

// Payloads one or more bytes shorter than each reply needs, or whose length field claims more text
// than follows; the service's text for each is expected verbatim.
const ShortCase kShort[] = {
    {"/attitude", 108, "2300F4FF0E", R"("Invalid attitude data length")"},
    {"/rc", 105, "DC05DC05E803", R"("fewer channels were received than expected; >=4 were expected, but 3 were received")"},
    {"/led_colors", 46, "000000007800", R"("Invalid led colors data length")"},
    {"/led_strip_config", 48, "785634", R"("Invalid LED strip config data length")"},
    {"/led_strip_mode_color", 127, "00010203", R"("Invalid LED strip mode color data length")"},
    {"/board_info", 4, "5451353801020104", R"("Invalid board info data length")"},
    {"/board_info", 4, "545135380102010464414243444546474849", R"("target_name_length exceeds data")"},
    {"/position", 222, "40E20100FFFFFFFF000000", R"("Invalid position data length")"},
    {"/uid", 160, "", R"("Invalid UID data length")"},
};

TEST_F(MspRoutesTest, ShortPayloadsAnswer500WithOneLogLine) {
    for (const ShortCase& c : kShort) {
        SCOPED_TRACE(std::string(c.path) + " <- " + c.payload);
        fcsim::Behaviour answer;
        answer.payload = hex(c.payload);
        backend.sim().script(c.code, answer);
        // A capture per case, taken right after the request, so each count covers only this
        // request's lines.
        LogCapture log;
        const Reply r = get_route(c.path);
        const std::string lines = log.take();
        expect_failed(r);
        // The internal status's message ends the line, so the exact-ending match is used, and
        // exactly one such line is expected.
        EXPECT_EQ(error_lines(lines, kInternal + c.message), 1u) << lines;
        backend.sim().clear_scripts();
    }
}

// Code 108 is the /attitude read, so only that read is slowed.
TEST_F(MspRoutesTest, ASlowControllerIsLoggedAsTheDaemonsDeadline) {
    fcsim::Behaviour slow;
    slow.delay = 5000ms;  // seconds past the deadline, whatever the machine's load
    backend.sim().script(108, slow);
    LogCapture log;
    const Reply r = get_route("/attitude");
    const std::string lines = log.take();
    expect_failed(r);
    // The message is the service's own deadline text, checked verbatim; the status is the deadline
    // one, not a transport or internal error.
    EXPECT_EQ(error_lines(lines, "gRPC: code: 'Deadline expired before operation could complete', "
                                 "message: \"MSP daemon не ответил за 5 секунд\""),
              1u)
        << lines;
}

TEST_F(MspRoutesTest, TheMspServiceDownAnswers500UntilItIsBack) {
    // The service's port closes while the daemon and simulator keep running.
    backend.stop_serving();
    LogCapture log;
    // A read and a command fail alike: both answer 500 with no body.
    expect_failed(get_route("/attitude"));
    expect_failed(post_route("/cmd/reboot", "{}"));
    const std::string lines = log.take();
    // Two lines, one per failed request; this status's line goes on past the message with its
    // source, hence then_source.
    EXPECT_EQ(error_lines(lines, "gRPC: code: 'The service is currently unavailable', message: \"transport error\"", true), 2u)
        << lines;
    // Served again on the same port, with the gateway unchanged, so this checks the gateway
    // recovers without being rebuilt.
    backend.serve_again();
    fcsim::Behaviour answer;
    answer.payload = hex("2300F4FF0E01");
    // A scripted payload makes the answer exact, so the body can be compared whole.
    backend.sim().script(108, answer);
    const Reply back = get_route("/attitude");
    EXPECT_EQ(back.status, 200);
    EXPECT_EQ(back.body, R"({"pitch":-12,"roll":35,"yaw":270})");
}

// ---- commands -------------------------------------------------------------------------------

struct CommandCase {
    const char* path;
    std::string body;
    std::uint16_t code;   // the command's MSP code on the wire
    // Space-separated hex, the form to_hex gives, so the comparison is on strings; an empty string
    // means no payload.
    const char* payload;  // its payload, in hex: "01 78 00"
};

// Bodies come as objects or as arrays giving the fields in order; keys the command does not have
// are ignored, so {"name":"x"} sends an empty name. Numbers go out little-endian: 1500 is 0x05DC,
// sent as DC 05; 950 and 2049 go out as B6 03 and 01 08, the edges of what kRefused accepts.
const CommandCase kCommands[] = {
    {"/cmd/reboot", "{}", 68, ""},
    {"/cmd/reboot", "[]", 68, ""},
    {"/cmd/reboot", R"({"force":true})", 68, ""},
    {"/cmd/name", R"({"craft_name":"Gateway"})", 11, "47 61 74 65 77 61 79"},
    {"/cmd/name", "{\"craft_name\":\"\\u0414\\\"1\"}", 11, "D0 94 22 31"},
    {"/cmd/name", R"({"name":"x"})", 11, ""},
    {"/cmd/name", R"(["abc"])", 11, "61 62 63"},
    {"/cmd/raw_rc", R"({"rc_channels":[1500,1500,1000,1500]})", 200, "DC 05 DC 05 E8 03 DC 05"},
    {"/cmd/raw_rc", "[[1500,1500,1000,1500]]", 200, "DC 05 DC 05 E8 03 DC 05"},
    {"/cmd/raw_rc", R"({"rc_channels":[950,2049,1000,1500,1200]})", 200, "B6 03 01 08 E8 03 DC 05 B0 04"},
    {"/cmd/head", "{}", 211, "00 00"},
    {"/cmd/head", R"({"heading":65535})", 211, "FF FF"},
    {"/cmd/head", "[359]", 211, "67 01"},
    {"/cmd/motor", "{}", 214, ""},
    {"/cmd/motor", R"({"motor_values":[]})", 214, ""},
    {"/cmd/motor", R"({"motor_values":[950,2049]})", 214, "B6 03 01 08"},
    // A nested message given as an object, an array or a mix; {} and [] set it with zeros.
    {"/cmd/led_colors", R"({"color_index":1,"color":{"hue":120,"saturation":255,"value":128}})", 47, "01 78 00 FF 80"},
    {"/cmd/led_colors", "[1,[120,255,128]]", 47, "01 78 00 FF 80"},
    {"/cmd/led_colors", R"([1,{"hue":120,"saturation":255,"value":128}])", 47, "01 78 00 FF 80"},
    {"/cmd/led_colors", R"({"color_index":1,"color":{}})", 47, "01 00 00 00 00"},
    {"/cmd/led_colors", R"({"color_index":1,"color":[]})", 47, "01 00 00 00 00"},
    {"/cmd/led_colors", R"({"color":{"hue":65535,"saturation":255,"value":255}})", 47, "00 FF FF FF FF"},
    {"/cmd/led_strip_config", R"({"led_index":0,"config":{"x":20}})", 49, "00 40 00 00 00"},
    {"/cmd/led_strip_config", R"({"led_index":1,"config":[0,1,2]})", 49, "01 01 02 00 00"},
    {"/cmd/led_strip_config", R"({"led_index":2,"config":{"y":8,"x":7,"function":6,"overlay":5,"color":13,"direction":8,"params":1}})",
     49, "02 78 56 34 12"},
    {"/cmd/led_strip_mode_color", "{}", 221, "00 00 00"},
    {"/cmd/led_strip_mode_color", R"({"modeIndex":3})", 221, "00 00 00"},
    {"/cmd/led_strip_mode_color", "[1, 2]", 221, "01 02 00"},
    {"/cmd/led_strip_mode_color", R"({"color_index":255,"mode_index":3})", 221, "03 00 FF"},
};

// Each case must put exactly one frame on the wire, with the command's code, version and flags.
TEST_F(MspRoutesTest, EveryCommandReachesTheWireAsItsBodySays) {
    for (const CommandCase& c : kCommands) {
        SCOPED_TRACE(std::string(c.path) + " <- " + c.body);
        expect_ok_command(post_route(c.path, c.body));
        // The answer comes before the frame is sent, so the frame is waited for rather than read
        // at once.
        const auto got = frames(1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].code, c.code);
        EXPECT_EQ(got[0].version, 2);  // commands go out as MSP v2 ...
        EXPECT_EQ(got[0].flags, 1);    // ... asking for no reply
        EXPECT_EQ(to_hex(got[0].payload), c.payload);
    }
}

// A command, then the read that shows it took effect on the controller.
struct EffectCase {
    const char* command;
    std::string body;
    const char* read;
    std::string expected;  // a piece of the read's body
};

// `expected` is only a piece of the read's body, so other fields and other LEDs in the simulator's
// state do not affect the match.
const EffectCase kEffects[] = {
    {"/cmd/name", R"({"craft_name":"Gateway"})", "/name", R"({"craft_name":"Gateway"})"},
    // The service swaps the third and fourth channel of what the controller reports.
    {"/cmd/raw_rc", R"({"rc_channels":[1500,1400,1000,1600]})", "/rc", R"({"rc_channels":[1500,1400,1600,1000,)"},
    {"/cmd/motor", R"({"motor_values":[1000,1100,1200,1300]})", "/motor", R"({"motors":[1000,1100,1200,1300)"},
    {"/cmd/head", R"({"heading":359})", "/nav_status", R"("target_heading":359})"},
    {"/cmd/led_colors", "[1,[120,255,128]]", "/led_colors", R"(},{"hue":120,"saturation":255,"value":128})"},
    {"/cmd/led_strip_config", R"({"led_index":0,"config":{"x":20,"y":3}})", "/led_strip_config",
     R"({"leds":[{"color":0,"direction":0,"function":0,"overlay":0,"params":0,"x":4,"y":3})"},
    {"/cmd/led_strip_mode_color", "[2,1,7]", "/led_strip_mode_color", R"({"color_index":7,"direction_or_special_index":1,"mode_index":2})"},
};

// Each command's effect is checked by the next read, relying on the queue order stated below.
TEST_F(MspRoutesTest, ALaterReadReflectsEachCommand) {
    for (const EffectCase& c : kEffects) {
        SCOPED_TRACE(std::string(c.command) + " <- " + c.body);
        expect_ok_command(post_route(c.command, c.body));
        // The daemon sends queued commands before a later read's request.
        const Reply r = get_route(c.read);
        EXPECT_EQ(r.status, 200);
        EXPECT_NE(r.body.find(c.expected), std::string::npos) << r.body;
    }
    // A reboot shows only in the controller itself.
    backend.sim().clear_received();
    expect_ok_command(post_route("/cmd/reboot", "{}"));
    ASSERT_EQ(frames(1).size(), 1u);
    // with_model runs the lambda on the simulator's model; one reboot is expected, from this
    // command alone.
    EXPECT_EQ(backend.sim().with_model([](const fcsim::FcModel& m) { return m.reboots(); }), 1u);
}

// Commands the MSP service refuses: 500, its status in the log, and nothing on the wire.
struct RefusedCase {
    const char* path;
    std::string body;
    // Quoted as the log prints it, so it can be appended to kInvalid and matched whole.
    std::string message;  // the status message, quoted as the log shows it
};

// Channel and motor values are refused from 949 down and from 2050 up, while 950 and 2049 pass in
// kCommands; fields that fit a u32 but not the byte count on the wire are refused by name. The
// last case builds a name one byte over 65535.
const RefusedCase kRefused[] = {
    {"/cmd/raw_rc", R"({"rc_channels":[1500,1500,1000]})",
     R"("fewer channels were received than expected; >=4 were expected, but 3 were received")"},
    {"/cmd/raw_rc", "{}", R"("fewer channels were received than expected; >=4 were expected, but 0 were received")"},
    {"/cmd/raw_rc", R"({"rc_channels":[1500,-5,1000,1500]})", R"("Out of bounds in set_rc_cmd in channel: 1 -5")"},
    {"/cmd/raw_rc", R"({"rc_channels":[1500,1500,2100,1500]})", R"("Out of bounds in set_rc_cmd in channel: 2 2100")"},
    {"/cmd/raw_rc", R"({"rc_channels":[949,1500,1000,1500]})", R"("Out of bounds in set_rc_cmd in channel: 0 949")"},
    {"/cmd/raw_rc", R"({"rc_channels":[1500,1500,1000,2050]})", R"("Out of bounds in set_rc_cmd in channel: 3 2050")"},
    {"/cmd/motor", R"({"motor_values":[1000,900]})", R"("Out of bounds in set_motor_cmd in motor: 1 900")"},
    {"/cmd/motor", R"({"motor_values":[2050]})", R"("Out of bounds in set_motor_cmd in motor: 0 2050")"},
    {"/cmd/head", R"({"heading":65536})", R"("heading must fit in u16")"},
    {"/cmd/led_colors", R"({"color_index":1})", R"("Missing color")"},
    {"/cmd/led_colors", R"({"color_index":1,"color":null})", R"("Missing color")"},
    {"/cmd/led_colors", "{}", R"("Missing color")"},
    {"/cmd/led_colors", "[]", R"("Missing color")"},
    {"/cmd/led_colors", "[1]", R"("Missing color")"},
    {"/cmd/led_colors", R"({"color_index":256,"color":{"hue":70000}})", R"("color_index must fit in u8")"},
    {"/cmd/led_colors", R"({"color":{"hue":70000}})", R"("hue must fit in u16")"},
    {"/cmd/led_colors", R"({"color":{"saturation":256,"value":256}})", R"("saturation must fit in u8")"},
    {"/cmd/led_colors", R"({"color":[0,0,256]})", R"("value must fit in u8")"},
    {"/cmd/led_strip_config", R"({"led_index":300})", R"("Missing config")"},
    {"/cmd/led_strip_config", R"({"led_index":300,"config":{}})", R"("led_index must fit in u8")"},
    {"/cmd/led_strip_mode_color", R"({"direction_or_special_index":256,"color_index":300})",
     R"("direction_or_special_index must fit in u8")"},
    {"/cmd/led_strip_mode_color", "[256]", R"("mode_index must fit in u8")"},
    {"/cmd/led_strip_mode_color", "[0,0,256]", R"("color_index must fit in u8")"},
    // No MSP v2 frame carries more than 65535 bytes of payload: refused before it is queued.
    {"/cmd/name", "{\"craft_name\":\"" + std::string(65536, 'a') + "\"}", R"x("Size of data over that max of MSP v2 (65535 bytes)")x"},
};

TEST_F(MspRoutesTest, RefusedCommandsAnswer500WithTheServicesTextAndSendNothing) {
    for (const RefusedCase& c : kRefused) {
        // The body is cut to 80 characters for the trace, since the last case's body is over 64
        // KiB.
        SCOPED_TRACE(std::string(c.path) + " <- " + c.body.substr(0, 80));
        LogCapture log;
        const Reply r = post_route(c.path, c.body);
        const std::string lines = log.take();
        expect_failed(r);
        // Refused commands log the invalid-argument status, exactly once each.
        EXPECT_EQ(error_lines(lines, kInvalid + c.message), 1u) << lines;
    }
    // The next frame on the wire is the next accepted command's.
    expect_ok_command(post_route("/cmd/reboot", "{}"));
    // If any refused command had reached the wire it would add frames here, and the count or the
    // code would differ.
    const auto got = frames(1);
    ASSERT_EQ(got.size(), 1u);
    // 68 is /cmd/reboot's code, as in kCommands.
    EXPECT_EQ(got[0].code, 68);
}

// ---- rejected bodies --------------------------------------------------------------------------

struct RejectedCase {
    const char* path;
    std::string body;
    int status;
    std::string text;
};

// 400 for text that is not one JSON value; 422 for JSON of the wrong shape, naming the field path
// and the column where parsing stopped. A JSON null body is 422, while [1] for reboot is 400, as
// its trailing characters show.
const RejectedCase kRejected[] = {
    {"/cmd/reboot", "null", 422, k422 + "invalid type: null, expected struct Reboot at line 1 column 4"},
    {"/cmd/reboot", "[1]", 400, k400 + "trailing characters at line 1 column 2"},
    {"/cmd/name", "null", 422, k422 + "invalid type: null, expected struct SetName at line 1 column 4"},
    {"/cmd/raw_rc", "null", 422, k422 + "invalid type: null, expected struct SetRawRc at line 1 column 4"},
    {"/cmd/head", "null", 422, k422 + "invalid type: null, expected struct SetHead at line 1 column 4"},
    {"/cmd/motor", "null", 422, k422 + "invalid type: null, expected struct SetMotor at line 1 column 4"},
    {"/cmd/led_colors", "null", 422, k422 + "invalid type: null, expected struct SetLedColors at line 1 column 4"},
    {"/cmd/led_strip_config", "null", 422, k422 + "invalid type: null, expected struct SetLedStripConfig at line 1 column 4"},
    {"/cmd/led_strip_mode_color", "null", 422,
     k422 + "invalid type: null, expected struct SetLedStripModeColor at line 1 column 4"},
    {"/cmd/raw_rc", R"({"rc_channels":[3000000000]})", 422,
     k422 + "rc_channels[0]: invalid value: integer `3000000000`, expected i32 at line 1 column 26"},
    {"/cmd/raw_rc", "[1500,1500,1000,1500]", 422, k422 + "[0]: invalid type: integer `1500`, expected a sequence at line 1 column 5"},
    {"/cmd/raw_rc", R"({"rc_channels":[1500,1500.0]})", 422,
     k422 + "rc_channels[1]: invalid type: floating point `1500.0`, expected i32 at line 1 column 27"},
    {"/cmd/raw_rc", R"([[1500,1500,1.5e3]])", 422, k422 + "[0][2]: invalid type: floating point `1500.0`, expected i32 at line 1 column 17"},
    {"/cmd/raw_rc", R"({"rc_channels":[1500,"x"]})", 422, k422 + "rc_channels[1]: invalid type: string \"x\", expected i32 at line 1 column 24"},
    {"/cmd/raw_rc", R"({"rc_channels":1500})", 422, k422 + "rc_channels: invalid type: integer `1500`, expected a sequence at line 1 column 19"},
    {"/cmd/raw_rc", R"([[1500],[1500]])", 400, k400 + "trailing characters at line 1 column 9"},
    {"/cmd/motor", R"({"motor_values":[1000,-5]})", 422, k422 + "motor_values[1]: invalid value: integer `-5`, expected u32 at line 1 column 24"},
    {"/cmd/head", R"({"heading":-1})", 422, k422 + "heading: invalid value: integer `-1`, expected u32 at line 1 column 13"},
    {"/cmd/head", R"({"heading":1.5})", 422, k422 + "heading: invalid type: floating point `1.5`, expected u32 at line 1 column 14"},
    {"/cmd/head", "[1,2]", 400, k400 + "trailing characters at line 1 column 4"},
    {"/cmd/name", R"({"craft_name":"a","craft_name":"b"})", 422, k422 + "duplicate field `craft_name` at line 1 column 30"},
    {"/cmd/name", R"({"craft_name": null})", 422, k422 + "craft_name: invalid type: null, expected a string at line 1 column 19"},
    {"/cmd/name", R"({"craft_name":5})", 422, k422 + "craft_name: invalid type: integer `5`, expected a string at line 1 column 15"},
    {"/cmd/led_colors", R"({"color":5})", 422, k422 + "color: invalid type: integer `5`, expected struct LedColor at line 1 column 10"},
    {"/cmd/led_colors", R"({"color":{"hue":1,"hue":2}})", 422, k422 + "color: duplicate field `hue` at line 1 column 23"},
    {"/cmd/led_colors", R"({"color":{"hue":-1}})", 422, k422 + "color.hue: invalid value: integer `-1`, expected u32 at line 1 column 18"},
    {"/cmd/led_colors", R"([1,{"hue":1.0}])", 422, k422 + "[1].hue: invalid type: floating point `1.0`, expected u32 at line 1 column 13"},
    {"/cmd/led_colors", R"([1,[1,2,"3"]])", 422, k422 + "[1][2]: invalid type: string \"3\", expected u32 at line 1 column 11"},
    {"/cmd/led_colors", R"({"color": nul})", 400, k400 + "color: expected ident at line 1 column 14"},
    {"/cmd/led_strip_config", R"({"led_index":1,"led_index":2})", 422, k422 + "duplicate field `led_index` at line 1 column 26"},
    {"/cmd/led_strip_config", R"({"config":{"x":-1}})", 422, k422 + "config.x: invalid value: integer `-1`, expected u32 at line 1 column 17"},
    {"/cmd/led_strip_config", R"({"config":{"x":"1"}})", 422, k422 + "config.x: invalid type: string \"1\", expected u32 at line 1 column 18"},
    {"/cmd/led_strip_config", R"({"config":7})", 422, k422 + "config: invalid type: integer `7`, expected struct LedStrip at line 1 column 11"},
    {"/cmd/led_strip_mode_color", "[0,1,2,3]", 400, k400 + "trailing characters at line 1 column 8"},
    {"/cmd/led_strip_mode_color", "[0,1,2,]", 400, k400 + "trailing comma at line 1 column 8"},
    {"/cmd/led_strip_mode_color", "{} x", 400, k400 + "trailing characters at line 1 column 4"},
};

TEST_F(MspRoutesTest, RejectedBodiesAreAnsweredWithoutACallOrALogLine) {
    // One capture for the whole test, so the check below covers every rejected body at once.
    LogCapture log;
    for (const RejectedCase& c : kRejected) {
        SCOPED_TRACE(std::string(c.path) + " <- " + c.body);
        const Reply r = post_route(c.path, c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
        EXPECT_EQ(r.body, c.text);
    }
    // Every command route: an empty body, and no content type at all.
    for (const routers::RouteRow& row : routers::msp_routes.rows) {
        if (row.verb != routers::Verb::Post) continue;
        SCOPED_TRACE(row.path);
        const Reply empty = post_route(std::string(row.path), "");
        EXPECT_EQ(empty.status, 400);
        // An empty body ends before any value, so the position reported is column 0.
        EXPECT_EQ(empty.body, k400 + "EOF while parsing a value at line 1 column 0");
        const Reply untyped = post_route(std::string(row.path), "{}", "");
        EXPECT_EQ(untyped.status, 415);
        EXPECT_EQ(untyped.body, "Expected request with `Content-Type: application/json`");
    }
    const std::string lines = log.take();
    // No gRPC line shows that none of these bodies reached the MSP service.
    EXPECT_EQ(lines.find("gRPC:"), std::string::npos) << lines;
    // None of them reached the controller: the next frame is the next accepted command's.
    expect_ok_command(post_route("/cmd/reboot", "{}"));
    // The reboot's frame must be the only one, so no rejected body reached the controller either.
    const auto got = frames(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].code, 68);
}

}  // namespace
}  // namespace zuv::gateway::test
