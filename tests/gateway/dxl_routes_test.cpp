// The DXL routes end to end: the gateway in front of the real DXL service. Against a scripted MSP
// service standing in for the passthrough and the modules, bodies are followed to the packets on
// the bus, register bytes to the exact reply body, failures to their 500 and their one log line,
// rejected bodies to their exact text with no call at all. Against the real MSP service, the
// simulated flight controller and its emulated bus of modules, every route is driven once.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "dxl/service_fixture.hpp"
#include "dxlsim/bus.hpp"
#include "dxlsim/modules.hpp"
#include "gateway/dxl_backend.hpp"
#include "gateway/msp_backend.hpp"
#include "gateway/routers/dxl_routes.hpp"
#include "gateway/support.hpp"
#include "support/log_capture.hpp"

namespace zuv::gateway::test {
namespace {

using namespace std::chrono_literals;
using test_support::LogCapture;
using test_support::hex;
using test_support::to_hex;

// Every route path in this file is appended to this prefix, including the rows of
// `routers::dxl_routes` and the paths in the case tables.
const std::string kPrefix = "/zuv-api/gateway/dxl";
// Head of the plain-text body of a 400, given to bodies that are not well-formed JSON (bad tokens,
// trailing commas or characters, early end); the case tables append the reader's detail.
const std::string k400 = "Failed to parse the request body as JSON: ";
// Head of the plain-text body of a 422, given to well-formed JSON whose shape or values do not fit
// the route's request type (wrong type, out of range, repeated key).
const std::string k422 = "Failed to deserialize the JSON body into the target type: ";

// The error lines of a captured log whose message is exactly `message`.
std::size_t error_lines(const std::string& log, const std::string& message) {
    // Walks the log one line at a time, so a match has to sit within one record's line.
    std::size_t n = 0;
    std::size_t start = 0;
    while (start < log.size()) {
        std::size_t end = log.find('\n', start);
        // A last line without a newline still counts: its end is the end of the log.
        if (end == std::string::npos) end = log.size();
        const std::string_view line(log.data() + start, end - start);
        // A line counts when it holds "ERROR" anywhere and ends with a space followed by the whole
        // message, so the level and target that come before the message may be anything.
        if (line.find("ERROR") != std::string_view::npos && line.ends_with(" " + message)) ++n;
        // Steps past the newline; after the last line, start becomes size + 1 and the loop ends.
        start = end + 1;
    }
    return n;
}

// Registers of a module: `bytes` from `address` on, zeros elsewhere.
dxl::Bytes registers_at(std::uint8_t address, std::string_view bytes) {
    // `address` zero bytes come first, so the hex bytes begin at index `address`: address 27 with
    // "01" gives 28 bytes, the last of them 1.
    dxl::Bytes regs(address);
    const auto b = hex(bytes);
    regs.insert(regs.end(), b.begin(), b.end());
    return regs;
}

class DxlRoutesTest : public ::testing::Test {
protected:
    // JSON is the default content type; the 415 checks pass "text/plain" instead.
    Reply post_route(const std::string& path, std::string_view body, const std::string& content_type = "application/json") {
        return send_once(gateway.address(), post(kPrefix + path, body, content_type));
    }
    // The packets sent on the bus so far, in hex.
    std::vector<std::string> packets() {
        // `msp.sent()` grows over the fixture's whole life, so a test that checks one request's
        // packets has to skip the ones that were already there.
        std::vector<std::string> out;
        for (const auto& p : msp.sent()) out.push_back(to_hex(p));
        return out;
    }
    // The one shape of every backend failure: the detail goes only to the log, and the client gets
    // a bare 500 with no content type and no body.
    void expect_failed(const Reply& r) {
        EXPECT_EQ(r.status, 500);
        EXPECT_FALSE(r.has("content-type"));
        EXPECT_EQ(r.body, "");
    }

    test_support::Runtime runtime;
    dxl::testing::FakeMsp msp{runtime.executor()};
    DxlBackend backend{msp.endpoint()};
    Gateway gateway{nowhere(), backend.endpoint()};
};

// ---- reads: register bytes -> the body of the 200 ----------------------------------------------

struct ReadCase {
    const char* path;
    // Address of the first byte of `bytes`; every register below it and past its end reads as
    // zero.
    std::uint8_t address;  // where the bytes sit in the module's registers
    const char* bytes;
    // Expected body with exact bytes: members appear in alphabetical order, not in register order.
    const char* body;
};

// Values are read little-endian, with signed fields in two's complement. The barometer at 24 reads
// pressure_32 = 0x000003DE = 990, altitude_32 = F4 FF FF FF = -12, pressure_16 = 990, altitude_16
// = FF FF = -1 and temperature = 0x00D7 = 215. The dc1 preset speed 00 80 is 0x8000, which reads
// as -32768 in an i16. Cases with no bytes check that all-zero registers give all-zero readings.
const ReadCase kReads[] = {
    {"/read_tilt_sensor", 26, "", R"({"x":0,"y":0})"},
    {"/read_tilt_sensor", 26, "05 FA", R"({"x":5,"y":250})"},
    {"/read_button", 27, "01", R"({"data":1})"},
    {"/read_color_sensor", 24, "01 00 02 00 03 00 04 00 05 00 06 00 FF FF 07 00 09",
     R"({"blue":4,"clear":1,"color":9,"ctemp":6,"gain":7,"green":3,"hue":65535,"lux":5,"red":2})"},
    {"/read_barometer", 24, "DE 03 00 00 F4 FF FF FF DE 03 FF FF D7 00",
     R"({"altitude_16":-1,"altitude_32":-12,"pressure_16":990,"pressure_32":990,"temperature":215})"},
    {"/read_temperature_sensor", 24, "2C FE 00 00 C8 00 05",
     R"({"humidity_dec":254,"humidity_int":44,"temp16":-468,"temp_dec":5,"temp_int":200})"},
    {"/read_force_sensor", 26, "FF FF", R"({"force":65535})"},
    {"/read_light_sensor", 26, "07 00", R"({"light":7})"},
    {"/read_noise_sensor", 26, "03 02 2C 01", R"({"detected_count":2,"detected_time":300,"sound_data":3})"},
    {"/read_line_sensor", 27, "02", R"({"line":2})"},
    {"/read_limit_switch", 27, "01", R"({"state":1})"},
    {"/read_ir_receiver", 26, "01 02 01", R"({"ir_arrived":1,"ir_data":513})"},
    {"/read_ir_encoder", 26, "FF FF FF FF", R"({"count":4294967295})"},
    {"/read_potentiometer", 26, "FF 03", R"({"value":1023})"},
    {"/read_ultrasonic", 25, "", R"({"measurement_timeout":0,"result_0":0,"result_1":0})"},
    {"/read_ultrasonic", 25, "00 5F 05 00 00", R"({"measurement_timeout":0,"result_0":1375,"result_1":5})"},
    {"/read_joystick", 26, "01 02 03 04 05 01", R"({"button":1,"pot_x0":513,"pot_x1":770,"pot_y0":1027,"pot_y1":1284})"},
    {"/read_driver_dc1_ch", 24, "00 00 00 00 00 00 00 00 FB FF 00 80", R"({"encoder":-5,"preset_speed":-32768})"},
    {"/read_driver_dc2_ch", 24, "00 00 00 00 00 00 00 00 F4 FF 00 00 28 00 00 00",
     R"({"m1_encoder":-12,"m1_preset_speed":0,"m2_encoder":40,"m2_preset_speed":0})"},
    {"/ping", 0, "", R"({"found":true})"},
    {"/write_ir_encoder_reset", 0, "", R"({"success":true})"},
};

TEST_F(DxlRoutesTest, EveryReadAnswersTheModulesRegistersAsJson) {
    // Each case sets a new responder before its call, so no case sees registers left by the one
    // before it.
    for (const ReadCase& c : kReads) {
        SCOPED_TRACE(std::string(c.path) + " <- " + c.bytes);
        msp.respond(dxl::testing::healthy_module(registers_at(c.address, c.bytes)));
        // The same module id 3 serves every case; the route decides which registers are read.
        const Reply r = post_route(c.path, R"({"id":3})");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("content-type"), "application/json");
        EXPECT_EQ(r.body, c.body);
    }
}

// Uses the array form of a scan body, [start, end], with the end left out: [1, 6] pings 1 to 5,
// and only 2 and 4 answer.
TEST_F(DxlRoutesTest, ScanListsTheIdsThatAnswerAndPingTellsAnAbsentModule) {
    // Modules at 2 and 4 only; the others stay silent.
    msp.respond([](const dxl::Bytes& packet) -> dxl::testing::Answer {
        // Byte 2 of a bus packet is the module id (header FF FF, then id). The size check comes
        // before that byte is read; a silent module is one whose answer is empty.
        if (packet.size() > 2 && (packet[2] == 2 || packet[2] == 4)) return dxl::status_packet(packet[2], 0, {});
        return dxl::Bytes{};
    });
    const Reply scan = post_route("/scan", "[1, 6]");
    EXPECT_EQ(scan.status, 200);
    EXPECT_EQ(scan.body, R"({"found_ids":[2,4]})");
    // Only id 5 is pinged, and it stays silent, so the list is empty and the reply is still a 200.
    const Reply none = post_route("/scan", R"({"start_id":5,"end_id":6})");
    EXPECT_EQ(none.body, R"({"found_ids":[]})");
    // Unlike a read, a ping of a silent module is a 200 with found false, not a failure.
    const Reply absent = post_route("/ping", R"({"id":3})");
    EXPECT_EQ(absent.status, 200);
    EXPECT_EQ(absent.body, R"({"found":false})");
    EXPECT_EQ(post_route("/ping", R"({"id":4})").body, R"({"found":true})");
}

// ---- bodies: what reaches the bus ---------------------------------------------------------------

struct RequestCase {
    const char* path;
    std::string body;
    // Each packet is header FF FF, id, length (parameter count + 2), instruction (01 ping, 02
    // read, 03 write), parameters, and then a checksum that is the bitwise not of the low byte of
    // the sum from id on.
    std::vector<std::string> packets;  // sent on the bus, in order
};

// Worked checksum: the button read of id 7 sums 07+04+02+1B+01 = 0x29, and ~0x29 = D6. A missing
// id or field reads as 0, and unknown members are skipped. Member names match exactly, so "ID",
// "Id", "Threshold", "blackLvl", "m1Power" and "goalSpeed" are ignored and leave their fields at
// 0. The array form gives fields by position, and trailing fields that are left out default to 0.
const RequestCase kRequests[] = {
    {"/ping", "{}",
     {"FF FF 00 02 01 FC"}},
    {"/ping", "[]",
     {"FF FF 00 02 01 FC"}},
    {"/ping", "{\"other\": 1}",
     {"FF FF 00 02 01 FC"}},
    {"/ping", "{\"id\":253}",
     {"FF FF FD 02 01 FF"}},
    {"/scan", "[5, 7]",
     {"FF FF 05 02 01 F7", "FF FF 06 02 01 F6"}},
    {"/scan", "{\"end_id\": 7, \"start_id\": 5}",
     {"FF FF 05 02 01 F7", "FF FF 06 02 01 F6"}},
    // The end id is never pinged.
    {"/scan", R"({"start_id":250,"end_id":253})", {"FF FF FA 02 01 02", "FF FF FB 02 01 01", "FF FF FC 02 01 00"}},
    {"/read_button", "{\"id\":7,\"extra\":{\"a\":[1,2,{\"b\":null}]}}",
     {"FF FF 07 04 02 1B 01 D6"}},
    {"/read_button", "{\"ID\":7}",
     {"FF FF 00 04 02 1B 01 DD"}},
    {"/read_button", "{\"Id\":7}",
     {"FF FF 00 04 02 1B 01 DD"}},
    {"/read_button", "[7]",
     {"FF FF 07 04 02 1B 01 D6"}},
    {"/read_ultrasonic", "{\"id\": 3, \"note\": {\"a\": [1, 2, null]}}",
     {"FF FF 03 04 02 19 05 D8"}},
    {"/write_ir_encoder_reset", "{\"id\":5}",
     {"FF FF 05 04 03 1E 01 D4"}},
    {"/write_noise_sensor_config", "{}",
     {"FF FF 00 04 03 1E 00 DA"}},
    {"/write_noise_sensor_config", "{\"id\":3,\"Threshold\":50}",
     {"FF FF 03 04 03 1E 00 D7"}},
    {"/write_noise_sensor_config", "[7,40]",
     {"FF FF 07 04 03 1E 28 AB"}},
    {"/write_noise_sensor_config", "{\"id\":7,\"threshold\":40}",
     {"FF FF 07 04 03 1E 28 AB"}},
    {"/write_noise_sensor_config", "[7]",
     {"FF FF 07 04 03 1E 00 D3"}},
    {"/write_color_sensor_config", "{\"id\":1,\"blackLvl\":10,\"white_lvl\":200}",
     {"FF FF 01 04 03 2A 00 CD", "FF FF 01 05 03 2C 00 00 CA", "FF FF 01 04 03 2E C8 01"}},
    {"/write_led_rgb", "[1,10,20,30]",
     {"FF FF 01 06 03 1A 14 0A 1E 9F"}},
    {"/write_led", "{\"id\":1,\"value\":255}",
     {"FF FF 01 04 03 1A FF DE"}},
    {"/write_buzzer", "[1,440,200]",
     {"FF FF 01 06 03 1A B8 01 C8 5A"}},
    {"/write_power_key", "{\"power\":2,\"frequency\":1,\"id\":2}",
     {"FF FF 02 06 03 1A 01 00 02 D7"}},
    {"/write_driver_dc1_ch", "{\"id\":1,\"power\":-5,\"goal_speed\":100}",
     {"FF FF 01 05 03 1C FB FF E0", "FF FF 01 05 03 28 64 00 6A"}},
    {"/write_driver_dc1_ch", "{\"id\":1,\"power\":-32768}",
     {"FF FF 01 05 03 1C 00 80 5A", "FF FF 01 05 03 28 00 00 CE"}},
    {"/write_driver_dc2_ch", "{\"id\":1,\"m1Power\":5,\"goalSpeed\":3,\"m2_goal_speed\":-7}",
     {"FF FF 01 07 03 1C 00 00 00 00 D8", "FF FF 01 07 03 28 00 00 F9 FF D4"}},
    {"/write_driver_dc2_ch", "[1,-1,2,-3,32767]",
     {"FF FF 01 07 03 1C FF FF 02 00 D8", "FF FF 01 07 03 28 FD FF FF 7F 52"}},
    // A skipped value has no nesting limit of its own.
    {"/read_button", "{\"x\":" + std::string(129, '[') + std::string(129, ']') + ",\"id\":4}", {"FF FF 04 04 02 1B 01 D9"}},
    {"/read_button", "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + ",\"id\":4}", {"FF FF 04 04 02 1B 01 D9"}},
};

TEST_F(DxlRoutesTest, EveryBodyFormReachesTheBusAsItSays) {
    // A healthy module answers every packet, so every case here is expected to be a 200.
    msp.respond(dxl::testing::healthy_module());
    std::size_t seen = 0;
    for (const RequestCase& c : kRequests) {
        SCOPED_TRACE(std::string(c.path) + " <- " + c.body.substr(0, 80));
        const Reply r = post_route(c.path, c.body);
        EXPECT_EQ(r.status, 200);
        // Only writes have a fixed body; what a read returns depends on the module's registers,
        // which this test does not check.
        if (std::string_view(c.path).starts_with("/write")) {
            EXPECT_EQ(r.body, R"({"success":true})");
        }
        const auto sent = packets();
        // Checked before `seen` is used as an offset into `sent`, so the slice below cannot start
        // past its end.
        ASSERT_GE(sent.size(), seen);
        EXPECT_EQ(std::vector<std::string>(sent.begin() + static_cast<std::ptrdiff_t>(seen), sent.end()), c.packets);
        // Moves the mark, so the next case compares only the packets that its own request
        // produced.
        seen = sent.size();
    }
}

// ---- failures: 500 and one log line ---------------------------------------------------------------

TEST_F(DxlRoutesTest, RefusalsOfTheServiceAnswer500WithTheirTextAndTouchNoModule) {
    // These bodies pass JSON typing, so the DXL service itself refuses them: a u32 id such as
    // 4294967295 reaches it and fails the 0..253 range.
    msp.respond(dxl::testing::healthy_module());
    const std::string invalid = "gRPC: code: 'Client specified an invalid argument', message: ";
    struct Case {
        const char* path;
        const char* body;
        std::string message;
    };
    const Case cases[] = {
        {"/ping", R"({"id":254})", invalid + R"("DXL ID must be 0..253")"},
        {"/read_button", R"({"id":4294967295})", invalid + R"("DXL ID must be 0..253")"},
        {"/scan", "{}", invalid + R"("Start ID is greater than end ID")"},
        {"/scan", R"({"start_id": 5, "end_id": 5})", invalid + R"("Start ID is greater than end ID")"},
        {"/scan", R"({"start_id": 0, "end_id": 254})", invalid + R"("DXL ID must be 0..253")"},
        {"/write_noise_sensor_config", R"({"id":5,"threshold":300})", invalid + R"("threshold must fit in u8")"},
        {"/write_led_rgb", R"({"id":1,"red":300})", invalid + R"("red must fit in u8")"},
        // A value refused for a later register group leaves the earlier group unwritten too.
        {"/write_driver_dc1_ch", R"({"id":1,"power":-300,"goal_speed":40000})", invalid + R"("goal_speed must fit in i16")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " <- " + c.body);
        // A fresh capture per case, so `error_lines` counts this request's record alone.
        LogCapture log;
        const Reply r = post_route(c.path, c.body);
        const std::string lines = log.take();
        expect_failed(r);
        EXPECT_EQ(error_lines(lines, c.message), 1u) << lines;
    }
    // Checked once after all cases: none of the refused requests put a packet on the bus.
    EXPECT_TRUE(packets().empty());
}

TEST_F(DxlRoutesTest, BusFailuresAnswer500WithTheirTextNestedAsTheServiceGaveIt) {
    // Nothing comes back from the bus.
    {
        LogCapture log;
        // The fixture's first responder is not set yet at this point, and the empty answer maps to
        // "not found".
        expect_failed(post_route("/read_button", R"({"id":3})"));
        EXPECT_EQ(error_lines(log.take(), R"(gRPC: code: 'Some requested entity was not found', message: "DXL: empty response")"), 1u);
    }
    // A module that reports an error, and one that answers too little.
    msp.respond([](const dxl::Bytes& packet) -> dxl::testing::Answer { return dxl::status_packet(packet[2], 4, {}); });
    {
        LogCapture log;
        expect_failed(post_route("/read_button", R"({"id":3})"));
        EXPECT_EQ(error_lines(log.take(), R"x(gRPC: code: 'Internal error', message: "DXL: StatusError(4)")x"), 1u);
    }
    msp.respond(dxl::testing::healthy_module());
    {
        // The passthrough itself fails: its status is quoted inside the DXL service's message.
        msp.fail_sends(rpc::Status(rpc::Code::Internal, "MSP daemon канал закрыт (set): sending on a disconnected channel"));
        for (const char* path : {"/read_ir_encoder", "/ping", "/scan"}) {
            SCOPED_TRACE(path);
            LogCapture log;
            // A scan takes a start and an end rather than an id, so it gets the array form.
            expect_failed(post_route(path, std::string_view(path) == "/scan" ? "[0, 2]" : R"({"id":3})"));
            EXPECT_EQ(error_lines(log.take(), "gRPC: code: 'Internal error', message: \"DXL send: code: 'Internal error', "
                                              "message: \\\"MSP daemon канал закрыт (set): sending on a disconnected channel\\\"\""),
                      1u);
        }
        // Restores normal sends; the read after this block shows that the chain recovers without
        // any restart.
        msp.fail_sends(std::nullopt);
    }
    EXPECT_EQ(post_route("/read_ir_encoder", R"({"id":3})").status, 200);
}

TEST_F(DxlRoutesTest, TheDxlServiceDownAnswers500UntilItIsBack) {
    msp.respond(dxl::testing::healthy_module(registers_at(27, "01")));
    ASSERT_EQ(post_route("/read_button", "[3]").body, R"({"data":1})");
    // Closes the DXL service's port while the gateway keeps running.
    backend.stop_serving();
    LogCapture log;
    for (const char* path : {"/read_button", "/ping", "/write_led"}) {
        SCOPED_TRACE(path);
        expect_failed(post_route(path, "[3]"));
    }
    const std::string lines = log.take();
    std::size_t records = 0;
    // Visits each "ERROR" in turn and looks for the gRPC record on that same line; when no newline
    // follows, `substr` takes the rest of the log.
    for (auto pos = lines.find("ERROR"); pos != std::string::npos; pos = lines.find("ERROR", pos + 1)) {
        const auto eol = lines.find('\n', pos);
        if (lines.substr(pos, eol - pos).find(" gRPC: code: '") != std::string::npos) ++records;
    }
    // One record per failed request, whatever code text the connection failure carries.
    EXPECT_EQ(records, 3u) << lines;
    // Serves again on the same port, so the gateway's connection can reach it once more.
    backend.serve_again();
    const Reply back = post_route("/read_button", "[3]");
    EXPECT_EQ(back.status, 200);
    EXPECT_EQ(back.body, R"({"data":1})");
}

// ---- the router's answers on DXL paths ----------------------------------------------------------

TEST_F(DxlRoutesTest, EveryDxlPathTakesPostOnly) {
    // Runs over every route the router has, so a route added to the table is covered without
    // touching this test.
    for (const routers::RouteRow& row : routers::dxl_routes.rows) {
        SCOPED_TRACE(row.path);
        const std::string path = kPrefix + std::string(row.path);
        for (const char* method : {"GET", "HEAD", "PUT"}) {
            // The third argument is true only for HEAD, whose reply carries no body under HTTP.
            const Reply r = send_once(gateway.address(), get(path, "", method), std::string_view(method) == "HEAD");
            EXPECT_EQ(r.status, 405);
            EXPECT_EQ(r.header("allow"), "POST");
            EXPECT_EQ(r.body, "");
        }
        // With an Origin header, OPTIONS gets a 200 whose Allow is POST alone, while the CORS
        // methods header lists GET and POST.
        const Reply options = send_once(gateway.address(), get(path, "Origin: http://localhost\r\n", "OPTIONS"));
        EXPECT_EQ(options.status, 200);
        EXPECT_EQ(options.header("allow"), "POST");
        EXPECT_EQ(options.header("access-control-allow-methods"), "GET,POST");
    }
    EXPECT_TRUE(msp.events().empty());
}

// ---- rejected bodies: no call, no log line ---------------------------------------------------------

struct RejectedCase {
    const char* path;
    std::string body;
    int status;
    std::string text;
};

// Columns are 1-based positions where the reader stopped, often on the last character of the bad
// token: `{"id":-1}` stops at 8. A field path such as "id: ", "[0]: " or "note: " comes before the
// text. Numbers written with a fraction or an exponent, -0, and integers past 64 bits are read as
// floating point, so they are type errors (422). A leading zero, a plus sign, a byte order mark
// and extra array items are syntax errors (400). For a repeated key, the error points at the
// second key.
const RejectedCase kRejected[] = {
    {"/ping", "", 400, k400 + "EOF while parsing a value at line 1 column 0"},
    {"/ping", R"({"id":"3"})", 422, k422 + "id: invalid type: string \"3\", expected u32 at line 1 column 9"},
    {"/ping", R"({"id":-1})", 422, k422 + "id: invalid value: integer `-1`, expected u32 at line 1 column 8"},
    {"/ping", R"({"id":4294967296})", 422, k422 + "id: invalid value: integer `4294967296`, expected u32 at line 1 column 16"},
    {"/ping", R"({"id":1.5})", 422, k422 + "id: invalid type: floating point `1.5`, expected u32 at line 1 column 9"},
    {"/ping", R"({"id":1,"id":2})", 422, k422 + "duplicate field `id` at line 1 column 12"},
    {"/ping", "5", 422, k422 + "invalid type: integer `5`, expected struct DxlPingRequest at line 1 column 1"},
    {"/ping", "[5,]", 400, k400 + "trailing comma at line 1 column 4"},
    {"/ping", R"({"id":})", 400, k400 + "id: expected value at line 1 column 7"},
    {"/ping", R"({"id":5}x)", 400, k400 + "trailing characters at line 1 column 9"},
    {"/ping", R"({"id": 3, "note": {"a": tru}})", 400, k400 + "note: expected ident at line 1 column 28"},
    {"/ping", "\xEF\xBB\xBF{}", 400, k400 + "expected value at line 1 column 1"},
    {"/scan", "[1,2,3]", 400, k400 + "trailing characters at line 1 column 6"},
    {"/scan", "[5,]", 400, k400 + "trailing comma at line 1 column 4"},
    {"/scan", "null", 422, k422 + "invalid type: null, expected struct DxlScanRequest at line 1 column 4"},
    // The u32 rule: integers only, and only 0..4294967295.
    {"/read_button", R"({"id":"7"})", 422, k422 + "id: invalid type: string \"7\", expected u32 at line 1 column 9"},
    {"/read_button", R"({"id":7.0})", 422, k422 + "id: invalid type: floating point `7.0`, expected u32 at line 1 column 9"},
    {"/read_button", R"({"id":1e1})", 422, k422 + "id: invalid type: floating point `10.0`, expected u32 at line 1 column 9"},
    {"/read_button", R"({"id":-0})", 422, k422 + "id: invalid type: floating point `-0.0`, expected u32 at line 1 column 8"},
    {"/read_button", R"({"id":18446744073709551616})", 422,
     k422 + "id: invalid type: floating point `1.8446744073709552e19`, expected u32 at line 1 column 26"},
    {"/read_button", R"({"id":null})", 422, k422 + "id: invalid type: null, expected u32 at line 1 column 10"},
    {"/read_button", R"({"id":true})", 422, k422 + "id: invalid type: boolean `true`, expected u32 at line 1 column 10"},
    {"/read_button", R"({"id":[1]})", 422, k422 + "id: invalid type: sequence, expected u32 at line 1 column 6"},
    {"/read_button", R"({"id":{}})", 422, k422 + "id: invalid type: map, expected u32 at line 1 column 6"},
    {"/read_button", R"(["7"])", 422, k422 + "[0]: invalid type: string \"7\", expected u32 at line 1 column 4"},
    {"/read_button", R"({"id":07})", 400, k400 + "id: invalid number at line 1 column 8"},
    {"/read_button", R"({"id":+7})", 400, k400 + "id: expected value at line 1 column 7"},
    {"/read_button", R"({"id":7} x)", 400, k400 + "trailing characters at line 1 column 10"},
    {"/read_button", "[7,8]", 400, k400 + "trailing characters at line 1 column 4"},
    {"/read_button", "[7,]", 400, k400 + "trailing comma at line 1 column 4"},
    // A repeated key is refused before its value is read.
    {"/read_button", R"({"id":7,"id":"x"})", 422, k422 + "duplicate field `id` at line 1 column 12"},
    {"/read_button", "7", 422, k422 + "invalid type: integer `7`, expected struct DxlDeviceRequest at line 1 column 1"},
    {"/read_button", R"("x")", 422, k422 + "invalid type: string \"x\", expected struct DxlDeviceRequest at line 1 column 3"},
    {"/read_button", "true", 422, k422 + "invalid type: boolean `true`, expected struct DxlDeviceRequest at line 1 column 4"},
    {"/read_button", "x", 400, k400 + "expected value at line 1 column 1"},
    {"/write_ir_encoder_reset", "null", 422, k422 + "invalid type: null, expected struct DxlDeviceRequest at line 1 column 4"},
    // Write bodies: each field by its own type.
    {"/write_led", "[1,2,3]", 400, k400 + "trailing characters at line 1 column 6"},
    {"/write_noise_sensor_config", R"({"id":1,"threshold":-1})", 422,
     k422 + "threshold: invalid value: integer `-1`, expected u32 at line 1 column 22"},
    {"/write_power_key", R"({"id":1,"power":-5,"goal_speed":100})", 422,
     k422 + "power: invalid value: integer `-5`, expected u32 at line 1 column 18"},
    {"/write_buzzer", R"({"id":1,"power":-5})", 422, k422 + "power: invalid value: integer `-5`, expected u32 at line 1 column 18"},
    {"/write_driver_dc1_ch", R"({"id":1,"power":2147483648})", 422,
     k422 + "power: invalid value: integer `2147483648`, expected i32 at line 1 column 26"},
    {"/write_driver_dc1_ch", R"({"id":1,"power":1.0})", 422, k422 + "power: invalid type: floating point `1.0`, expected i32 at line 1 column 19"},
    {"/write_driver_dc2_ch", R"({"id":1,"m1_power":1e3})", 422,
     k422 + "m1_power: invalid type: floating point `1000.0`, expected i32 at line 1 column 22"},
    {"/write_driver_dc2_ch", R"({"id":1,"m2_goal_speed":-0})", 422,
     k422 + "m2_goal_speed: invalid type: floating point `-0.0`, expected i32 at line 1 column 26"},
    {"/write_driver_dc2_ch", R"({"id":1,"m2_goal_speed":1,"m2_goal_speed":2})", 422,
     k422 + "duplicate field `m2_goal_speed` at line 1 column 41"},
    {"/write_led", "[1,-1]", 422, k422 + "[1]: invalid value: integer `-1`, expected u32 at line 1 column 5"},
    {"/write_led_rgb", R"({"id":1,"red":2,"red":2})", 422, k422 + "duplicate field `red` at line 1 column 21"},
    {"/write_led_rgb", R"({"id":1,"green":1,"green":"x"})", 422, k422 + "duplicate field `green` at line 1 column 25"},
    {"/write_led", "5", 422, k422 + "invalid type: integer `5`, expected struct WriteLedRequest at line 1 column 1"},
    {"/write_led_rgb", "null", 422, k422 + "invalid type: null, expected struct WriteLedRgbRequest at line 1 column 4"},
    {"/write_buzzer", "null", 422, k422 + "invalid type: null, expected struct WriteBuzzerRequest at line 1 column 4"},
    {"/write_power_key", "null", 422, k422 + "invalid type: null, expected struct WritePowerKeyRequest at line 1 column 4"},
    {"/write_driver_dc1_ch", "null", 422, k422 + "invalid type: null, expected struct WriteDriverDc1ChRequest at line 1 column 4"},
    {"/write_driver_dc2_ch", "null", 422, k422 + "invalid type: null, expected struct WriteDriverDc2ChRequest at line 1 column 4"},
    {"/write_color_sensor_config", "null", 422,
     k422 + "invalid type: null, expected struct WriteColorSensorConfigRequest at line 1 column 4"},
    {"/write_noise_sensor_config", "null", 422,
     k422 + "invalid type: null, expected struct WriteNoiseSensorConfigRequest at line 1 column 4"},
    {"/read_joystick", "{\"x\":" + std::string(100000, '['), 400, k400 + "x: EOF while parsing a list at line 1 column 100005"},
};

TEST_F(DxlRoutesTest, RejectedBodiesAreAnsweredWithoutACallOrALogLine) {
    // One capture for the whole test: no refusal, of any kind, may leave a gRPC record.
    LogCapture log;
    for (const RejectedCase& c : kRejected) {
        SCOPED_TRACE(std::string(c.path) + " <- " + c.body.substr(0, 80));
        const Reply r = post_route(c.path, c.body);
        EXPECT_EQ(r.status, c.status);
        // Every refusal is plain text, unlike the JSON of a 200 and the bare 500 of a backend
        // failure.
        EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
        EXPECT_EQ(r.body, c.text);
    }
    for (const routers::RouteRow& row : routers::dxl_routes.rows) {
        SCOPED_TRACE(row.path);
        // The content type is checked on every route, even for a body that would parse.
        const Reply untyped = post_route(std::string(row.path), "{}", "text/plain");
        EXPECT_EQ(untyped.status, 415);
        EXPECT_EQ(untyped.body, "Expected request with `Content-Type: application/json`");
        // 2 + 2097151 = 2097153 bytes, one more than 2 MiB.
        const Reply big = post_route(std::string(row.path), "{}" + std::string(2097151, ' '));
        EXPECT_EQ(big.status, 413);
        EXPECT_EQ(big.body, "Failed to buffer the request body: length limit exceeded");
    }
    // A body that is not JSON is refused before it is read, whatever its size: 3 MiB announced,
    // none of it sent.
    Client client(gateway.address());
    // Announces 3145728 bytes (3 MiB) and sends none of them; the 415 can only arrive if the
    // content type is checked before any of the body is read, or `client.read()` would wait.
    client.send("POST " + kPrefix + "/ping HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/plain\r\n"
                "Content-Length: 3145728\r\n\r\n");
    EXPECT_EQ(client.read().status, 415);
    const std::string lines = log.take();
    EXPECT_EQ(lines.find("gRPC:"), std::string::npos) << lines;
    // Neither the refused bodies nor the oversized ones reached the passthrough.
    EXPECT_TRUE(msp.events().empty());
}

// ---- the whole chain: MSP service, simulated flight controller, emulated bus ----------------------

class DxlBusRoutesTest : public ::testing::Test {
protected:
    // Runs after every member is built, the gateway included; attaching the bus to the simulated
    // flight controller is what lets passthrough packets reach the modules.
    DxlBusRoutesTest() {
        // One module of every kind, at ids 1, 2, ... in the emulator's order.
        std::uint8_t id = 1;
        // Ids count up from 1 in the emulator's order, and `ids` records each kind's id by name
        // for the tests.
        for (const auto& kind : dxlsim::module_kinds()) {
            ids[std::string(kind.name)] = id;
            EXPECT_TRUE(bus->add(id++, kind.name));
        }
        msp.sim().set_addon_bus(bus);
    }
    Reply post_route(const std::string& path, const std::string& body) {
        return send_once(gateway.address(), post(kPrefix + path, body));
    }
    // `ids.at` throws for a kind that was never added, rather than making up an id.
    std::string id_body(const std::string& kind) { return "{\"id\":" + std::to_string(ids.at(kind)) + "}"; }

    // Modules with their power-on return delay on a 1 Mbaud bus, as on a drone.
    std::shared_ptr<dxlsim::DxlBus> bus = std::make_shared<dxlsim::DxlBus>();
    std::map<std::string, std::uint8_t> ids;
    MspBackend msp;
    DxlBackend dxl{msp.endpoint()};
    Gateway gateway{msp.endpoint(), dxl.endpoint()};
};

TEST_F(DxlBusRoutesTest, PingAndScanFindTheModules) {
    EXPECT_EQ(post_route("/ping", id_body("button")).body, R"({"found":true})");
    // No module sits at 200, so the ping answers found false with a 200.
    EXPECT_EQ(post_route("/ping", R"({"id":200})").body, R"({"found":false})");
    // Scans 0 to 4: id 0 is empty and the end 5 is never pinged, so the modules added at 1 to 4
    // are found.
    const Reply scan = post_route("/scan", "[0, 5]");
    EXPECT_EQ(scan.status, 200);
    EXPECT_EQ(scan.body, R"({"found_ids":[1,2,3,4]})");
}

TEST_F(DxlBusRoutesTest, EveryReadAnswersTheModulesReadings) {
    struct Case {
        const char* path;
        const char* kind;
        // Exact bytes of the body, members in alphabetical order.
        const char* body;  // the module's readings at power-on
    };
    const Case cases[] = {
        {"/read_tilt_sensor", "tilt", R"({"x":12,"y":200})"},
        {"/read_button", "button", R"({"data":1})"},
        {"/read_color_sensor", "color", R"({"blue":64,"clear":272,"color":3,"ctemp":6000,"gain":4,"green":48,"hue":300,"lux":80,"red":32})"},
        {"/read_barometer", "barometer",
         R"({"altitude_16":-5,"altitude_32":120,"pressure_16":1013,"pressure_32":101325,"temperature":2150})"},
        {"/read_temperature_sensor", "temperature", R"({"humidity_dec":5,"humidity_int":45,"temp16":1325,"temp_dec":7,"temp_int":22})"},
        {"/read_force_sensor", "force", R"({"force":1000})"},
        {"/read_light_sensor", "light", R"({"light":800})"},
        {"/read_noise_sensor", "noise", R"({"detected_count":2,"detected_time":300,"sound_data":40})"},
        {"/read_line_sensor", "line", R"({"line":1})"},
        {"/read_limit_switch", "limit_switch", R"({"state":0})"},
        {"/read_ir_receiver", "ir_receiver", R"({"ir_arrived":1,"ir_data":69})"},
        {"/read_ir_encoder", "ir_encoder", R"({"count":12345})"},
        {"/read_potentiometer", "potentiometer", R"({"value":512})"},
        {"/read_ultrasonic", "ultrasonic", R"({"measurement_timeout":10000,"result_0":1500,"result_1":5})"},
        {"/read_joystick", "joystick", R"({"button":0,"pot_x0":512,"pot_x1":2,"pot_y0":512,"pot_y1":2})"},
        {"/read_driver_dc1_ch", "dc1", R"({"encoder":100,"preset_speed":0})"},
        {"/read_driver_dc2_ch", "dc2", R"({"m1_encoder":100,"m1_preset_speed":0,"m2_encoder":-100,"m2_preset_speed":0})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const Reply r = post_route(c.path, id_body(c.kind));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, c.body);
    }
    // A module that is not there.
    LogCapture log;
    // Unlike a ping, reading an absent module fails: the empty answer comes back as "not found",
    // and the client gets a 500.
    const Reply absent = post_route("/read_button", R"({"id":200})");
    EXPECT_EQ(absent.status, 500);
    EXPECT_EQ(error_lines(log.take(), R"(gRPC: code: 'Some requested entity was not found', message: "DXL: empty response")"), 1u);
}

TEST_F(DxlBusRoutesTest, EveryWriteReachesTheModulesRegisters) {
    struct Case {
        const char* path;
        const char* kind;
        // Joined after `"id":<id>,`; when it is empty, the body holds the id alone.
        std::string fields;     // the body's members after the id
        std::uint8_t address;   // where the write lands
        const char* registers;  // the module's registers from there, in hex
    };
    // Addresses match the writes in `kRequests`: 28 = 0x1C and 40 = 0x28 for the drivers, and 42 =
    // 0x2A for the colour sensor. There, light 01 goes at 42, black_lvl 513 = 01 02 at 44, and
    // white_lvl 200 = C8 at 46. A dc driver request is listed twice so that both of its register
    // groups are checked, with -300 = D4 FE. The encoder reset writes its flag at 30 (0x1E), and
    // the test then expects the four count bytes at 26 to be zero.
    const Case cases[] = {
        {"/write_led_rgb", "led_rgb", R"("red":10,"green":20,"blue":30)", 26, "14 0A 1E"},
        {"/write_led", "led", R"("value":255)", 26, "FF"},
        {"/write_buzzer", "buzzer", R"("frequency":440,"power":200)", 26, "B8 01 C8"},
        {"/write_power_key", "power_key", R"("frequency":1,"power":2)", 26, "01 00 02"},
        {"/write_driver_dc1_ch", "dc1", R"("power":-5,"goal_speed":-300)", 28, "FB FF"},
        {"/write_driver_dc1_ch", "dc1", R"("power":-5,"goal_speed":-300)", 40, "D4 FE"},
        {"/write_driver_dc2_ch", "dc2", R"("m1_power":1,"m2_power":-2,"m1_goal_speed":300,"m2_goal_speed":-300)", 28, "01 00 FE FF"},
        {"/write_driver_dc2_ch", "dc2", R"("m1_power":1,"m2_power":-2,"m1_goal_speed":300,"m2_goal_speed":-300)", 40, "2C 01 D4 FE"},
        {"/write_color_sensor_config", "color", R"("light":1,"black_lvl":513,"white_lvl":200)", 42, "01 00 01 02 C8"},
        {"/write_noise_sensor_config", "noise", R"("threshold":60)", 30, "3C"},
        {"/write_ir_encoder_reset", "ir_encoder", "", 26, "00 00 00 00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.fields);
        const std::string id = std::to_string(ids.at(c.kind));
        const Reply r = post_route(c.path, "{\"id\":" + id + (c.fields.empty() ? "" : "," + c.fields) + "}");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, R"({"success":true})");
        // Reads the emulated module's registers directly, not through a route.
        const auto regs = bus->registers(ids.at(c.kind));
        const auto want = hex(c.registers);
        // Checked before `subspan`, so a short register block fails the test instead of being read
        // past its end.
        ASSERT_GE(regs.size(), c.address + want.size());
        EXPECT_EQ(to_hex(dxl::ByteView(regs).subspan(c.address, want.size())), c.registers);
    }
    // Later reads show what the writes did: the reset count, the goal speed as the preset speed.
    EXPECT_EQ(post_route("/read_ir_encoder", id_body("ir_encoder")).body, R"({"count":0})");
    EXPECT_EQ(post_route("/read_driver_dc1_ch", id_body("dc1")).body, R"({"encoder":100,"preset_speed":-300})");
}

TEST_F(DxlBusRoutesTest, TheDxlServiceDownAnswers500UntilItIsBackWithoutAGatewayRestart) {
    ASSERT_EQ(post_route("/read_button", id_body("button")).body, R"({"data":1})");
    // Only the DXL service stops; the MSP service and the gateway keep running.
    dxl.stop_serving();
    {
        LogCapture log;
        for (int i = 0; i < 2; ++i) {
            const Reply r = post_route("/read_button", id_body("button"));
            EXPECT_EQ(r.status, 500);
            EXPECT_EQ(r.body, "");
        }
        const std::string lines = log.take();
        std::size_t records = 0;
        // Counts every gRPC record in the log, one for each of the two failed requests.
        for (auto pos = lines.find(" gRPC: code: '"); pos != std::string::npos; pos = lines.find(" gRPC: code: '", pos + 1)) ++records;
        EXPECT_EQ(records, 2u) << lines;
    }
    // The same port again, and the next read succeeds with no restart of the gateway.
    dxl.serve_again();
    const Reply back = post_route("/read_button", id_body("button"));
    EXPECT_EQ(back.status, 200);
    EXPECT_EQ(back.body, R"({"data":1})");
}

}  // namespace
}  // namespace zuv::gateway::test
