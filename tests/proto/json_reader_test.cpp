// JSON request bodies: every accepted form, and every rejection with the exact text a client
// receives.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>

#include "dxl.pb.h"
#include "proto/codec.hpp"
#include "proto/json.hpp"
#include "support.hpp"

namespace {

using zuv::proto::test::make;
using zuv::proto::test::show;

// Passed as the content type wherever a case expects it to be accepted. It is the plain form; the
// lowercase spelling and the parameter and "+json" variants are covered by ContentTypes.
constexpr const char* kJson = "application/json";
// Prefix of every 400 reply in these tables, for bodies that are not well-formed JSON: bad syntax,
// out-of-range number literals, bad escapes, and nesting past the limit for values read into a
// message.
const std::string k400 = "Failed to parse the request body as JSON: ";
// Prefix of every 422 reply, for JSON that is well-formed but does not fit the target type: wrong
// kind, value out of the field's range, or a repeated key.
const std::string k422 = "Failed to deserialize the JSON body into the target type: ";

// One body that must be read without error, paired with the message it must produce.
struct Accepted {
    // Full protobuf type name handed to make(), e.g. "zuv.nav.AltitudeData".
    const char* type;
    // A std::string rather than a pointer so that entries can be built at start-up, as the
    // deep-nesting entries at the end of the table are.
    std::string body;
    // An empty string means the message must equal the empty message of that type.
    const char* text;  // the message read, in protobuf text format
};

const Accepted kAccepted[] = {
    {"zuv.nav.AltitudeData", "{}", ""},
    {"zuv.nav.AltitudeData", "[]", ""},
    {"zuv.nav.AltitudeData", "[2.5]", "data: 2.5"},
    {"zuv.nav.AltitudeData", "{\"data\": 3}", "data: 3"},
    {"zuv.nav.AltitudeData", "{\"data\": -1.5e2}", "data: -150"},
    {"zuv.nav.AltitudeData", "{\"data\": 16777217}", "data: 16777216"},
    {"zuv.nav.AltitudeData", "{\"data\": 3.4028234e38}", "data: 3.4028234e38"},
    {"zuv.nav.AltitudeData", " \t\r\n{ \"data\" : 0.1 } \n", "data: 0.1"},
    {"zuv.nav.Vector3", "[1, 2.5, -3]", "x: 1 y: 2.5 z: -3"},
    {"zuv.nav.Land", "[]", ""},
    {"zuv.nav.Land", "{\"a\": 1, \"b\": [true, {\"c\": null}]}", ""},
    {"zuv.msp.Reboot", "{}", ""},
    {"zuv.msp.SetLedStripModeColor", "[1, 2]", "mode_index: 1 direction_or_special_index: 2"},
    {"zuv.msp.SetLedStripModeColor", "{}", ""},
    {"zuv.msp.SetLedStripConfig", "{\"led_index\": 1, \"config\": null}", "led_index: 1"},
    {"zuv.msp.SetLedStripConfig", "{\"led_index\": 1}", "led_index: 1"},
    {"zuv.msp.SetLedStripConfig", "{\"led_index\": 1, \"config\": [0, 1, 2]}",
     "led_index: 1 config { x: 0 y: 1 function: 2 }"},
    {"zuv.msp.SetLedStripConfig", "[7, {\"params\": 9}]", "led_index: 7 config { params: 9 }"},
    {"zuv.msp.SetLedColors", "{\"color\": {}}", "color {}"},
    {"zuv.msp.SetRawRC", "[[1500,1500,1000,1500]]", "rc_channels: [1500, 1500, 1000, 1500]"},
    {"zuv.msp.SetRawRC", "{\"rc_channels\": [-5, 2147483647, -2147483648]}", "rc_channels: [-5, 2147483647, -2147483648]"},
    {"zuv.msp.SetMotor", "{\"motor_values\": []}", ""},
    {"zuv.msp.SetName", "{\"name\":\"x\"}", ""},
    {"zuv.msp.SetName", "{\"craft_name\":\"a\\\"b\\u00e9\\ud83d\\ude00\\/\\t\"}", "craft_name: 'a\"b\\303\\251\\360\\237\\230\\200/\\t'"},
    {"zuv.msp.SetName", "{\"craft_name\":\"Дрон\"}", "craft_name: 'Дрон'"},
    {"zuv.msp.SetHead", "{\"heading\":65535}", "heading: 65535"},
    {"zuv.dxl.DxlDeviceRequest", "{\"id\": 5, \"name\": {\"x\": [1, 2]}}", "id: 5"},
    {"zuv.dxl.DxlDeviceRequest", "{\"id\": 4294967295}", "id: 4294967295"},
    {"zuv.dxl.DxlDeviceRequest", "{\"\\u0069d\": 7}", "id: 7"},
    {"zuv.dxl.DxlDeviceRequest", "{\"ID\": 5}", ""},
    {"zuv.dxl.DxlDeviceRequest", "{\"id\": 3, \"note\": {\"a\": [1, 2, null]}}", "id: 3"},
    {"zuv.dxl.DxlDeviceRequest", "{\"x\": 1e400, \"y\": -0.5e-3, \"z\": \"\\ud800\"}", ""},
    {"zuv.dxl.DxlDeviceRequest", "[]", ""},
    {"zuv.dxl.DxlScanRequest", "[5, 10]", "start_id: 5 end_id: 10"},
    {"zuv.dxl.DxlScanRequest", "{\"end_id\": 10, \"start_id\": 5}", "start_id: 5 end_id: 10"},
    {"zuv.dxl.DxlScanRequest", "[5]", "start_id: 5"},
    {"zuv.dxl.WriteDriverDc1ChRequest", "{\"id\":1,\"power\":-5,\"goal_speed\":100}", "id: 1 power: -5 goal_speed: 100"},
    {"zuv.dxl.WriteDriverDc1ChRequest", "{\"id\":1,\"power\":-2147483648}", "id: 1 power: -2147483648"},
    // A skipped value has no nesting limit of its own: 129 and 100,000 levels are passed over,
    // and the fields after them are still read.
    {"zuv.dxl.DxlDeviceRequest", "{\"x\":" + std::string(129, '[') + std::string(129, ']') + ",\"id\":7}", "id: 7"},
    {"zuv.dxl.DxlDeviceRequest", "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + ",\"id\":8}", "id: 8"},
    {"zuv.dxl.DxlDeviceRequest", [] {
         // 129 pairs of an object holding an array give 258 levels inside the skipped member "x".
         // The test expects this depth to pass too, even with objects mixed in.
         std::string deep;
         // Each pass adds the six characters {"a":[ to the string.
         for (int k = 0; k < 129; ++k) deep += "{\"a\":[";
         // A single number at the bottom, so the innermost array is not empty.
         deep += "1";
         // Closes the levels in reverse order, the array first and then its object, so the nesting
         // stays well formed.
         for (int k = 0; k < 129; ++k) deep += "]}";
         // "id" comes after the deep value, so reading 9 proves the reader returned to the outer
         // object once the skip ended.
         return "{\"x\":" + deep + ",\"id\":9}";
     }(), "id: 9"},
};

// Each case is read into a fresh empty message and compared with the message built from its text
// form.
TEST(JsonReader, AcceptedBodies) {
    for (const Accepted& a : kAccepted) {
        // Only the first 80 characters go into the trace, so the 100,000-bracket bodies do not
        // flood a failure report.
        SCOPED_TRACE(std::string(a.type) + " <- " + a.body.substr(0, 80));
        // The expected message, built from the protobuf text in the case.
        const auto expected = make(a.type, a.text);
        // The target of the read, built empty.
        const auto got = make(a.type);
        // Passes the content type because read_json_request checks it before it parses the body.
        const auto r = zuv::proto::read_json_request(kJson, a.body, *got);
        // The streamed operands are evaluated only when the assertion fails, so r.error() is read
        // only when the call returned an error.
        ASSERT_TRUE(r.has_value()) << r.error().status << " " << r.error().text;
        // Compares encoded bytes rather than the message objects. show() prints the message
        // actually read, to help with diagnosis.
        EXPECT_EQ(zuv::proto::encode(*got), zuv::proto::encode(*expected)) << show(*got);
    }
}

// Checks the upper boundary: a body exactly kJsonBodyLimit bytes long is still read. The
// Rejections table checks that one byte more gives 413.
TEST(JsonReader, MaxSizeBodyIsRead) {
    // {"id": 9} is 9 characters long. Padding it with kJsonBodyLimit - 9 spaces makes the total
    // exactly the limit, and the trailing whitespace is allowed after the value.
    const std::string body = "{\"id\": 9}" + std::string(zuv::proto::kJsonBodyLimit - 9, ' ');
    const auto got = make("zuv.dxl.DxlDeviceRequest");
    ASSERT_TRUE(zuv::proto::read_json_request(kJson, body, *got).has_value());
    EXPECT_EQ(zuv::proto::encode(*got), zuv::proto::encode(*make("zuv.dxl.DxlDeviceRequest", "id: 9")));
}

// Cases the test expects: type and subtype match in any letter case, and a "+json" suffix ending
// the subtype counts as JSON. Parameters after ';' are allowed only when well-formed. Trailing
// spaces, inner spaces, non-ASCII bytes and an unclosed quote are refused.
TEST(JsonReader, ContentTypes) {
    for (const char* ok : {"application/json", "application/json; charset=utf-8", "APPLICATION/JSON",
                           "Application/JSON;charset=UTF-8", "application/vnd.example+json", "application/problem+json",
                           "application/json;", "application/json; a=\"b c\"; d=e"}) {
        // The header value is streamed into the message, so a failure names the string that was
        // refused.
        EXPECT_TRUE(zuv::proto::is_json_content_type(ok)) << ok;
    }
    // The empty string is the same as a header that is present but empty. A missing header is
    // tested separately, as std::nullopt, in the Rejections table.
    for (const char* bad : {"", "text/json", "application/jsonp", "text/plain", "application/x-www-form-urlencoded",
                            "application/json\xC3\xA9", "application/json ", "application /json", "application/json;charset",
                            "json", "/json", "application/+json2", "application/json; a=\"b",
                            // a suffix only after the whole subtype; json followed by one is not json
                            "application/json+x", "application/json+", "application/json+xml",
                            "application/vnd.example+json+x"}) {
        // Each of these values must be refused on its own, with the refused string shown on
        // failure.
        EXPECT_FALSE(zuv::proto::is_json_content_type(bad)) << bad;
    }
}

// One body that must be refused, with the exact HTTP status and reply text the client receives.
struct Rejected {
    const char* type;
    // std::nullopt means the request carried no Content-Type header at all.
    std::optional<std::string> content_type;
    std::string body;
    // 415 for the content type, 413 for size, 400 for bad JSON, 422 for a mismatch with the type.
    int status;
    // Full reply text, including the k400 or k422 prefix where one applies. The trailing position
    // counts columns from 1, with 0 for an empty input. When a member or element is involved, a
    // path such as "rc_channels[1]" or "color.hue" comes before the message.
    std::string text;
};

// The 415 text. Unlike k400 and k422, it is the whole reply and has nothing appended.
const std::string k415 = "Expected request with `Content-Type: application/json`";

// The first cases show the order of checks: an oversized text/plain body still gets 415, so the
// content type is checked before the size, and the 413 case shows the size is checked before any
// parsing. Further down, a repeated key is refused at its second occurrence even when the value
// that follows is malformed or missing.
const Rejected kRejected[] = {
    // Content type and size come first: the body is not looked at.
    {"zuv.nav.Yaw", std::nullopt, "{}", 415, k415},
    {"zuv.nav.Yaw", "text/plain", "{}", 415, k415},
    {"zuv.nav.Yaw", "text/json", "{}", 415, k415},
    {"zuv.nav.Yaw", "text/plain", std::string(zuv::proto::kJsonBodyLimit + 1, ' '), 415, k415},
    {"zuv.nav.Yaw", kJson, std::string(zuv::proto::kJsonBodyLimit + 1, ' '), 413,
     "Failed to buffer the request body: length limit exceeded"},
    // The top-level value.
    {"zuv.nav.AltitudeData", kJson, "", 400, k400 + "EOF while parsing a value at line 1 column 0"},
    {"zuv.nav.AltitudeData", kJson, "  \n ", 400, k400 + "EOF while parsing a value at line 2 column 1"},
    {"zuv.nav.Yaw", kJson, "5", 422, k422 + "invalid type: integer `5`, expected struct Yaw at line 1 column 1"},
    {"zuv.nav.Land", kJson, "null", 422, k422 + "invalid type: null, expected struct Land at line 1 column 4"},
    {"zuv.msp.Reboot", kJson, "null", 422, k422 + "invalid type: null, expected struct Reboot at line 1 column 4"},
    {"zuv.msp.SetRawRC", kJson, "\"x\"", 422, k422 + "invalid type: string \"x\", expected struct SetRawRc at line 1 column 3"},
    {"zuv.nav.Land", kJson, "true", 422, k422 + "invalid type: boolean `true`, expected struct Land at line 1 column 4"},
    {"zuv.nav.Land", kJson, "-1.5", 422, k422 + "invalid type: floating point `-1.5`, expected struct Land at line 1 column 4"},
    {"zuv.nav.Land", kJson, "nul", 400, k400 + "EOF while parsing a value at line 1 column 3"},
    {"zuv.nav.Land", kJson, "x", 400, k400 + "expected value at line 1 column 1"},
    {"zuv.dxl.DxlPingRequest", kJson, "\xEF\xBB\xBF{}", 400, k400 + "expected value at line 1 column 1"},
    {"zuv.dxl.DxlPingRequest", kJson, "5", 422, k422 + "invalid type: integer `5`, expected struct DxlPingRequest at line 1 column 1"},
    {"zuv.dxl.WriteLedRequest", kJson, "5", 422, k422 + "invalid type: integer `5`, expected struct WriteLedRequest at line 1 column 1"},
    // Trailing content and the array form's length.
    {"zuv.nav.Land", kJson, "[1]", 400, k400 + "trailing characters at line 1 column 2"},
    {"zuv.msp.Reboot", kJson, "[1]", 400, k400 + "trailing characters at line 1 column 2"},
    {"zuv.msp.SetLedStripModeColor", kJson, "[1, 2, 3, 4]", 400, k400 + "trailing characters at line 1 column 11"},
    {"zuv.msp.SetLedStripModeColor", kJson, "[0,1,2,3]", 400, k400 + "trailing characters at line 1 column 8"},
    {"zuv.msp.SetLedStripModeColor", kJson, "[0,1,2,]", 400, k400 + "trailing comma at line 1 column 8"},
    {"zuv.dxl.DxlScanRequest", kJson, "[1,2,3]", 400, k400 + "trailing characters at line 1 column 6"},
    {"zuv.dxl.WriteLedRequest", kJson, "[1,2,3]", 400, k400 + "trailing characters at line 1 column 6"},
    {"zuv.dxl.DxlPingRequest", kJson, "[5,]", 400, k400 + "trailing comma at line 1 column 4"},
    {"zuv.dxl.DxlScanRequest", kJson, "[5,]", 400, k400 + "trailing comma at line 1 column 4"},
    {"zuv.dxl.DxlScanRequest", kJson, "[5 6]", 400, k400 + "expected `,` or `]` at line 1 column 4"},
    {"zuv.dxl.DxlScanRequest", kJson, "[5,", 400, k400 + "EOF while parsing a value at line 1 column 3"},
    {"zuv.dxl.DxlScanRequest", kJson, "[5", 400, k400 + "EOF while parsing a list at line 1 column 2"},
    {"zuv.dxl.DxlPingRequest", kJson, "{\"id\":5}x", 400, k400 + "trailing characters at line 1 column 9"},
    {"zuv.nav.Yaw", kJson, "{} x", 400, k400 + "trailing characters at line 1 column 4"},
    // Object punctuation: no path.
    {"zuv.dxl.DxlPingRequest", kJson, "{\"id\":}", 400, k400 + "id: expected value at line 1 column 7"},
    {"zuv.dxl.DxlPingRequest", kJson, "{\"id\":1,}", 400, k400 + "trailing comma at line 1 column 9"},
    {"zuv.dxl.DxlPingRequest", kJson, "{\"id\" 1}", 400, k400 + "expected `:` at line 1 column 7"},
    {"zuv.dxl.DxlPingRequest", kJson, "{1:2}", 400, k400 + "key must be a string at line 1 column 2"},
    {"zuv.dxl.DxlPingRequest", kJson, "{\"id\":1 \"x\":2}", 400, k400 + "expected `,` or `}` at line 1 column 9"},
    {"zuv.dxl.DxlPingRequest", kJson, "{\"id\":1", 400, k400 + "EOF while parsing an object at line 1 column 7"},
    {"zuv.dxl.DxlPingRequest", kJson, "{\"id\":1,", 400, k400 + "EOF while parsing a value at line 1 column 8"},
    {"zuv.dxl.DxlPingRequest", kJson, "{\"id\"", 400, k400 + "EOF while parsing an object at line 1 column 5"},
    {"zuv.dxl.DxlPingRequest", kJson, "{\"i", 400, k400 + "EOF while parsing a string at line 1 column 3"},
    {"zuv.dxl.DxlPingRequest", kJson, "{\"\\x\": 1}", 400, k400 + "invalid escape at line 1 column 4"},
    {"zuv.dxl.DxlPingRequest", kJson, "{\n  \"id\": x\n}", 400, k400 + "id: expected value at line 2 column 9"},
    // Values of the wrong kind or range.
    {"zuv.dxl.DxlPingRequest", kJson, "{\"id\":\"3\"}", 422, k422 + "id: invalid type: string \"3\", expected u32 at line 1 column 9"},
    {"zuv.dxl.DxlPingRequest", kJson, "{\"id\":-1}", 422, k422 + "id: invalid value: integer `-1`, expected u32 at line 1 column 8"},
    {"zuv.dxl.DxlPingRequest", kJson, "{\"id\":4294967296}", 422,
     k422 + "id: invalid value: integer `4294967296`, expected u32 at line 1 column 16"},
    {"zuv.dxl.DxlPingRequest", kJson, "{\"id\":1.5}", 422, k422 + "id: invalid type: floating point `1.5`, expected u32 at line 1 column 9"},
    {"zuv.dxl.DxlPingRequest", kJson, "{\"id\":1,\"id\":2}", 422, k422 + "duplicate field `id` at line 1 column 12"},
    {"zuv.dxl.DxlDeviceRequest", kJson, "{\"id\": 1.0}", 422, k422 + "id: invalid type: floating point `1.0`, expected u32 at line 1 column 10"},
    {"zuv.dxl.DxlDeviceRequest", kJson, "{\"id\": 1e2}", 422, k422 + "id: invalid type: floating point `100.0`, expected u32 at line 1 column 10"},
    {"zuv.dxl.DxlDeviceRequest", kJson, "{\"id\": 1e20}", 422, k422 + "id: invalid type: floating point `1e20`, expected u32 at line 1 column 11"},
    {"zuv.dxl.DxlDeviceRequest", kJson, "{\"id\": 18446744073709551616}", 422,
     k422 + "id: invalid type: floating point `1.8446744073709552e19`, expected u32 at line 1 column 27"},
    {"zuv.dxl.DxlDeviceRequest", kJson, "{\"id\": 18446744073709551615}", 422,
     k422 + "id: invalid value: integer `18446744073709551615`, expected u32 at line 1 column 27"},
    {"zuv.dxl.DxlDeviceRequest", kJson, "{\"id\": true}", 422, k422 + "id: invalid type: boolean `true`, expected u32 at line 1 column 11"},
    {"zuv.dxl.DxlDeviceRequest", kJson, "{\"id\": null}", 422, k422 + "id: invalid type: null, expected u32 at line 1 column 11"},
    {"zuv.dxl.DxlDeviceRequest", kJson, "{\"id\": [1]}", 422, k422 + "id: invalid type: sequence, expected u32 at line 1 column 7"},
    {"zuv.dxl.DxlDeviceRequest", kJson, "{\"id\": {}}", 422, k422 + "id: invalid type: map, expected u32 at line 1 column 7"},
    {"zuv.dxl.DxlDeviceRequest", kJson, "{\"id\": \"a\\\"b\\n\\u0007\\u0301é'\"}", 422,
     k422 + "id: invalid type: string \"a\\\"b\\n\\u{7}\\u{301}é'\", expected u32 at line 1 column 30"},
    {"zuv.dxl.DxlDeviceRequest", kJson, "{\"id\": 01}", 400, k400 + "id: invalid number at line 1 column 9"},
    {"zuv.dxl.DxlDeviceRequest", kJson, "{\"id\":-}", 400, k400 + "id: invalid number at line 1 column 8"},
    {"zuv.dxl.DxlDeviceRequest", kJson, "{\"id\":1.}", 400, k400 + "id: invalid number at line 1 column 9"},
    {"zuv.dxl.DxlDeviceRequest", kJson, "{\"id\":1e}", 400, k400 + "id: invalid number at line 1 column 9"},
    {"zuv.dxl.DxlDeviceRequest", kJson, "{\"id\":1.", 400, k400 + "id: EOF while parsing a value at line 1 column 8"},
    {"zuv.dxl.DxlDeviceRequest", kJson, "{\"id\":tru}", 400, k400 + "id: expected ident at line 1 column 10"},
    {"zuv.dxl.DxlDeviceRequest", kJson, "{\"id\": 3, \"note\": {\"a\": tru}}", 400, k400 + "note: expected ident at line 1 column 28"},
    {"zuv.msp.SetRawRC", kJson, "{\"rc_channels\":[3000000000]}", 422,
     k422 + "rc_channels[0]: invalid value: integer `3000000000`, expected i32 at line 1 column 26"},
    {"zuv.msp.SetRawRC", kJson, "{\"rc_channels\":[1500,\"x\"]}", 422,
     k422 + "rc_channels[1]: invalid type: string \"x\", expected i32 at line 1 column 24"},
    {"zuv.msp.SetRawRC", kJson, "[1500,1500,1000,1500]", 422,
     k422 + "[0]: invalid type: integer `1500`, expected a sequence at line 1 column 5"},
    {"zuv.msp.SetRawRC", kJson, "{\"rc_channels\":[1,]}", 400, k400 + "rc_channels: trailing comma at line 1 column 19"},
    {"zuv.msp.SetMotor", kJson, "{\"motor_values\":[1000,-5]}", 422,
     k422 + "motor_values[1]: invalid value: integer `-5`, expected u32 at line 1 column 24"},
    {"zuv.msp.SetHead", kJson, "{\"heading\":-1}", 422, k422 + "heading: invalid value: integer `-1`, expected u32 at line 1 column 13"},
    {"zuv.msp.SetName", kJson, "{\"craft_name\":\"a\",\"craft_name\":\"b\"}", 422,
     k422 + "duplicate field `craft_name` at line 1 column 30"},
    {"zuv.msp.SetName", kJson, "{\"craft_name\":\"a\",\"craft_name\" }", 422,
     k422 + "duplicate field `craft_name` at line 1 column 32"},
    {"zuv.msp.SetName", kJson, "{\"craft_name\": null}", 422, k422 + "craft_name: invalid type: null, expected a string at line 1 column 19"},
    {"zuv.msp.SetName", kJson, "{\"craft_name\":\"\\udc00\"}", 400, k400 + "craft_name: lone leading surrogate in hex escape at line 1 column 21"},
    {"zuv.msp.SetName", kJson, "{\"craft_name\":\"\\ud800x\"}", 400, k400 + "craft_name: unexpected end of hex escape at line 1 column 22"},
    {"zuv.msp.SetName", kJson, "{\"craft_name\":\"\\ud800\\u0041\"}", 400,
     k400 + "craft_name: lone leading surrogate in hex escape at line 1 column 27"},
    {"zuv.msp.SetName", kJson, "{\"craft_name\":\"\\u12\"}", 400, k400 + "craft_name: invalid escape at line 1 column 21"},
    {"zuv.msp.SetName", kJson, "{\"craft_name\":\"\\u12", 400, k400 + "craft_name: EOF while parsing a string at line 1 column 19"},
    {"zuv.msp.SetName", kJson, "{\"craft_name\":\"a\x01\"}", 400,
     k400 + "craft_name: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 17"},
    {"zuv.msp.SetName", kJson, "{\"x\":\"a\x01\"}", 400,
     k400 + "x: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
    {"zuv.msp.SetName", kJson, "{\"craft_name\":\"\xFF\"}", 400, k400 + "craft_name: invalid unicode code point at line 1 column 17"},
    {"zuv.msp.SetLedColors", kJson, "{\"color\":5}", 422, k422 + "color: invalid type: integer `5`, expected struct LedColor at line 1 column 10"},
    {"zuv.msp.SetLedColors", kJson, "{\"color\":{\"hue\":1,\"hue\":2}}", 422, k422 + "color: duplicate field `hue` at line 1 column 23"},
    {"zuv.msp.SetLedColors", kJson, "{\"color\":{\"hue\":-1}}", 422,
     k422 + "color.hue: invalid value: integer `-1`, expected u32 at line 1 column 18"},
    {"zuv.msp.SetLedColors", kJson, "{\"color\": nul}", 400, k400 + "color: expected ident at line 1 column 14"},
    {"zuv.msp.SetLedColors", kJson, "{\"color\":{\"hue\":1 }", 400, k400 + "EOF while parsing an object at line 1 column 19"},
    {"zuv.msp.SetLedColors", kJson, "{\"color\":{\"hue\":1 ", 400, k400 + "color: EOF while parsing an object at line 1 column 18"},
    {"zuv.msp.SetLedColors", kJson, "[1, [1, 2, 3, 4]]", 400, k400 + "[1]: trailing characters at line 1 column 15"},
    {"zuv.msp.SetLedStripConfig", kJson, "{\"led_index\":1,\"led_index\":2}", 422,
     k422 + "duplicate field `led_index` at line 1 column 26"},
    {"zuv.msp.SetLedStripConfig", kJson, "{\"config\":{\"x\":-1}}", 422,
     k422 + "config.x: invalid value: integer `-1`, expected u32 at line 1 column 17"},
    {"zuv.msp.SetLedStripConfig", kJson, "{\"config\":{\"x\":\"1\"}}", 422,
     k422 + "config.x: invalid type: string \"1\", expected u32 at line 1 column 18"},
    {"zuv.dxl.WriteNoiseSensorConfigRequest", kJson, "{\"id\":1,\"threshold\":-1}", 422,
     k422 + "threshold: invalid value: integer `-1`, expected u32 at line 1 column 22"},
    {"zuv.dxl.WritePowerKeyRequest", kJson, "{\"id\":1,\"power\":-5,\"goal_speed\":100}", 422,
     k422 + "power: invalid value: integer `-5`, expected u32 at line 1 column 18"},
    {"zuv.dxl.WriteDriverDc1ChRequest", kJson, "{\"id\":1,\"power\":2147483648}", 422,
     k422 + "power: invalid value: integer `2147483648`, expected i32 at line 1 column 26"},
    {"zuv.dxl.WriteDriverDc1ChRequest", kJson, "{\"id\":1,\"power\":-2147483649}", 422,
     k422 + "power: invalid value: integer `-2147483649`, expected i32 at line 1 column 27"},
    {"zuv.dxl.WriteDriverDc1ChRequest", kJson, "{\"id\":1,\"power\":1.0}", 422,
     k422 + "power: invalid type: floating point `1.0`, expected i32 at line 1 column 19"},
    {"zuv.dxl.WriteDriverDc2ChRequest", kJson, "{\"id\":1,\"m1_power\":1e3}", 422,
     k422 + "m1_power: invalid type: floating point `1000.0`, expected i32 at line 1 column 22"},
    {"zuv.dxl.WriteDriverDc2ChRequest", kJson, "{\"id\":1,\"m2_goal_speed\":-0}", 422,
     k422 + "m2_goal_speed: invalid type: floating point `-0.0`, expected i32 at line 1 column 26"},
    {"zuv.dxl.WriteLedRequest", kJson, "[1,-1]", 422, k422 + "[1]: invalid value: integer `-1`, expected u32 at line 1 column 5"},
    {"zuv.dxl.WriteLedRgbRequest", kJson, "{\"id\":1,\"red\":2,\"red\":2}", 422, k422 + "duplicate field `red` at line 1 column 21"},
    {"zuv.nav.AltitudeData", kJson, "{\"data\": \"1\"}", 422, k422 + "data: invalid type: string \"1\", expected f32 at line 1 column 12"},
    {"zuv.nav.AltitudeData", kJson, "{\"data\": 1e400}", 400, k400 + "data: number out of range at line 1 column 14"},
    {"zuv.nav.AltitudeData", kJson, "{\"data\": 1e99999999999}", 400, k400 + "data: number out of range at line 1 column 21"},
    // Beyond the 32-bit float range: refused rather than sent on as an infinity.
    {"zuv.nav.AltitudeData", kJson, "{\"data\": 1e39}", 422, k422 + "data: invalid value: floating point `1e39`, expected f32 at line 1 column 13"},
    {"zuv.nav.Vector3", kJson, "[0, -4e38]", 422, k422 + "[1]: invalid value: floating point `-4e38`, expected f32 at line 1 column 9"},
    // Skipped values must be well-formed JSON too.
    {"zuv.msp.Reboot", kJson, "{\"x\": [1,]}", 400, k400 + "x: expected value at line 1 column 10"},
    {"zuv.msp.Reboot", kJson, "{\"x\": {\"a\":1,}}", 400, k400 + "x: key must be a string at line 1 column 14"},
    {"zuv.msp.Reboot", kJson, "{\"x\": {\"a\" 1}}", 400, k400 + "x: expected `:` at line 1 column 12"},
    {"zuv.msp.Reboot", kJson, "{\"x\": [1 2]}", 400, k400 + "x: expected `,` or `]` at line 1 column 10"},
    {"zuv.msp.Reboot", kJson, "{\"x\": [1", 400, k400 + "x: EOF while parsing a list at line 1 column 8"},
    {"zuv.msp.Reboot", kJson, "{\"x\": -}", 400, k400 + "x: invalid number at line 1 column 8"},
    {"zuv.msp.Reboot", kJson, "{\"x\": 1.}", 400, k400 + "x: invalid number at line 1 column 9"},
    {"zuv.msp.Reboot", kJson, "{\"x\": \"\\q\"}", 400, k400 + "x: invalid escape at line 1 column 9"},
    // A deep skipped value still has to be well-formed, and its errors carry the member's key.
    {"zuv.dxl.DxlDeviceRequest", kJson, "{\"x\":" + std::string(100000, '['), 400,
     k400 + "x: EOF while parsing a list at line 1 column 100005"},
    {"zuv.dxl.DxlDeviceRequest", kJson, "{\"x\":" + std::string(200, '[') + std::string(199, ']') + "}", 400,
     k400 + "x: expected `,` or `]` at line 1 column 405"},
    // A repeated key is refused before its value is read, whatever follows.
    {"zuv.dxl.DxlDeviceRequest", kJson, "{\"id\":7,\"id\":\"x\"}", 422, k422 + "duplicate field `id` at line 1 column 12"},
    {"zuv.dxl.DxlDeviceRequest", kJson, "{\"id\":7,\"id\":", 422, k422 + "duplicate field `id` at line 1 column 12"},
    {"zuv.dxl.DxlDeviceRequest", kJson, "{\"id\":-0}", 422, k422 + "id: invalid type: floating point `-0.0`, expected u32 at line 1 column 8"},
    // Array forms nest: the element's index stands where a key would.
    {"zuv.msp.SetRawRC", kJson, "[[1500,1500,1.5]]", 422, k422 + "[0][2]: invalid type: floating point `1.5`, expected i32 at line 1 column 15"},
    {"zuv.msp.SetRawRC", kJson, "[[1500,1500,1.5e3]]", 422, k422 + "[0][2]: invalid type: floating point `1500.0`, expected i32 at line 1 column 17"},
    {"zuv.msp.SetLedColors", kJson, "[1,{\"hue\":-1}]", 422, k422 + "[1].hue: invalid value: integer `-1`, expected u32 at line 1 column 12"},
    {"zuv.msp.SetLedColors", kJson, "[1,[1,2,true]]", 422, k422 + "[1][2]: invalid type: boolean `true`, expected u32 at line 1 column 12"},
    {"zuv.msp.SetLedColors", kJson, "[1,7]", 422, k422 + "[1]: invalid type: integer `7`, expected struct LedColor at line 1 column 4"},
    {"zuv.msp.SetLedStripConfig", kJson, "{\"config\":{\"params\":\"1\"}}", 422,
     k422 + "config.params: invalid type: string \"1\", expected u32 at line 1 column 23"},
    {"zuv.msp.SetMotor", kJson, "{\"motor_values\":5}", 422, k422 + "motor_values: invalid type: integer `5`, expected a sequence at line 1 column 17"},
    {"zuv.msp.SetLedStripModeColor", kJson, "null", 422,
     k422 + "invalid type: null, expected struct SetLedStripModeColor at line 1 column 4"},
};

// Each case must fail with exactly the status and text in the table.
TEST(JsonReader, Rejections) {
    for (const Rejected& r : kRejected) {
        // The trace is cut to 80 characters, as in the accepted cases.
        SCOPED_TRACE(std::string(r.type) + " <- " + r.body.substr(0, 80));
        const auto got = make(r.type);
        // The view points into the table entry, a static array that outlives the call.
        const std::optional<std::string_view> ct =
            r.content_type ? std::optional<std::string_view>(*r.content_type) : std::nullopt;
        // The message is built fresh for each case, so no earlier case can leave fields set in it.
        const auto result = zuv::proto::read_json_request(ct, r.body, *got);
        // Stops this test before result.error() is read if the body was accepted.
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().status, r.status);
        EXPECT_EQ(result.error().text, r.text);
    }
}

// Values read into a message keep their nesting limit: a message type that contains itself
// reads 128 levels and refuses the 129th, where it begins.
TEST(JsonReader, NestingLimitOfValuesReadIntoMessages) {
    // Builds, at run time, a proto3 message Node whose repeated field c holds Node values, so the
    // nesting can be made as deep as needed.
    google::protobuf::FileDescriptorProto file;
    file.set_name("node_test.proto");
    file.set_package("zuv.test");
    file.set_syntax("proto3");
    auto* node = file.add_message_type();
    node->set_name("Node");
    auto* c = node->add_field();
    c->set_name("c");
    c->set_number(1);
    c->set_label(google::protobuf::FieldDescriptorProto::LABEL_REPEATED);
    c->set_type(google::protobuf::FieldDescriptorProto::TYPE_MESSAGE);
    // The leading dot makes the name fully qualified, so it resolves to this Node in package
    // zuv.test.
    c->set_type_name(".zuv.test.Node");
    google::protobuf::DescriptorPool pool;
    // BuildFile returns nullptr when the descriptor is invalid, e.g. when the type name does not
    // resolve.
    ASSERT_NE(pool.BuildFile(file), nullptr);
    // The factory refers to the pool and is declared after it. msg is declared later still, so it
    // is destroyed before both.
    google::protobuf::DynamicMessageFactory factory(&pool);
    const auto* type = pool.FindMessageTypeByName("zuv.test.Node");
    ASSERT_NE(type, nullptr);

    // n nodes, each an object holding an array: 2n levels.
    auto nested = [](int n) {
        // Each node contributes the six characters {"c":[ and closes with ]}. For example,
        // nested(2) is {"c":[{"c":[]}]}.
        std::string body;
        for (int k = 0; k < n; ++k) body += "{\"c\":[";
        for (int k = 0; k < n; ++k) body += "]}";
        return body;
    };
    // Takes a new mutable message from the factory's prototype for the dynamic type.
    std::unique_ptr<google::protobuf::Message> msg(factory.GetPrototype(type)->New());
    // 64 nodes give 128 levels, which is exactly the limit. read_json_body takes no content type.
    ASSERT_TRUE(zuv::proto::read_json_body(nested(64), *msg).has_value());
    // The top message holds 63 nested Node records. Each adds a one-byte tag and a one-byte
    // length, and the largest inner length is 124, below 128, so every length fits in one varint
    // byte. The total is 126.
    EXPECT_EQ(msg->ByteSizeLong(), 2u * 63);  // 63 nested records of two bytes each

    std::string path;
    // One "c[0]" per node entered before the refusal: 64 segments joined by dots, naming the array
    // element where the 129th level begins.
    for (int k = 0; k < 64; ++k) path += k == 0 ? "c[0]" : ".c[0]";
    // 65 nodes need 130 levels, and the 65th node's opening brace would be level 129.
    const auto refused = zuv::proto::read_json_body(nested(65), *msg);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().status, 400);
    // The 64 six-character prefixes fill columns 1 to 384, so the refused brace is at column 385.
    EXPECT_EQ(refused.error().text, k400 + path + ": recursion limit exceeded at line 1 column " + std::to_string(64 * 6 + 1));
}

// The typed overload builds and returns the message itself, so the caller reads fields from the
// result instead of passing in a target.
TEST(JsonReader, TypedReadOfTheWholeExtraction) {
    // "[3, 9]" uses the array form: start_id then end_id, in declaration order.
    const auto ok = zuv::proto::read_json_request<zuv::dxl::DxlScanRequest>("application/json", "[3, 9]");
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->start_id(), 3u);
    EXPECT_EQ(ok->end_id(), 9u);
    // With no content type, the typed form refuses the request with 415 even though the same body
    // was just accepted.
    const auto bad = zuv::proto::read_json_request<zuv::dxl::DxlScanRequest>(std::nullopt, "[3, 9]");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().status, 415);
}

}  // namespace
