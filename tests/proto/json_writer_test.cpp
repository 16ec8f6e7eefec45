// JSON replies: every field, keys in byte order at every level, compact, floats widened.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.pb.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "proto/codec.hpp"
#include "proto/json.hpp"
#include "support.hpp"
#include "vis.pb.h"

namespace {

using zuv::proto::test::make;

// One message, given as protobuf text, paired with the exact JSON that to_json must produce for
// it.
struct Written {
    const char* type;
    // An empty string means the default message; its reply still lists every field.
    const char* text;  // the record, in protobuf text format
    // The whole compact reply: no spaces, keys in byte order at every level.
    const char* json;
};

// Rules shown in the cases: every field is written, including defaults. A bytes field becomes an
// array of numbers. An unset message field becomes null. Floating values always show a fraction or
// exponent (2.0, 1e+16), with "+" on positive exponents. NaN and infinities become null. The byte
// 0x7f and non-ASCII text pass through unescaped.
const Written kWritten[] = {
    {"zuv.msp.Attitude", "roll: 1 pitch: -2 yaw: 3", R"({"pitch":-2,"roll":1,"yaw":3})"},
    {"zuv.msp.ApiVersion", "msp_protocol_version: 0 api_version_major: 2 api_version_minor: 5",
     R"({"api_version_major":2,"api_version_minor":5,"msp_protocol_version":0})"},
    {"zuv.msp.SetDataStatus", "", "{}"},
    {"zuv.msp.BatteryState", "amperage: -2147483648 capacity: 4294967295",
     R"({"amperage":-2147483648,"battery_state":0,"capacity":4294967295,"cell_count":0,"mah_drawn":0,"vbat_actual":0,"vbat_scaled":0})"},
    {"zuv.vis.ImageData", "data: '\\xFF\\xD8'", R"({"data":[255,216],"height":0,"width":0})"},
    {"zuv.vis.ImageData", "", R"({"data":[],"height":0,"width":0})"},
    {"zuv.vis.ImageData", "data: '\\007'", R"({"data":[7],"height":0,"width":0})"},
    {"zuv.vis.ImageData", "data: '\\000\\011\\012\\143\\144\\377' width: 6",
     R"({"data":[0,9,10,99,100,255],"height":0,"width":6})"},
    {"zuv.vis.CameraParameters", "fps: 30",
     R"({"brightness":0.0,"contrast":0.0,"fps":30,"height":0,"intrinsics":null,"saturation":0.0,"width":0})"},
    {"zuv.vis.CameraParameters", "intrinsics { fx: 1 distortion: [0.1, -2, 0.5] } brightness: 0.1",
     R"({"brightness":0.10000000149011612,"contrast":0.0,"fps":0,"height":0,)"
     R"("intrinsics":{"cx":0,"cy":0,"distortion":[0.10000000149011612,-2.0,0.5],"fx":1,"fy":0},"saturation":0.0,"width":0})"},
    {"zuv.dxl.DxlScanResponse", "", R"({"found_ids":[]})"},
    {"zuv.dxl.DxlScanResponse", "found_ids: [3, 7, 12]", R"({"found_ids":[3,7,12]})"},
    {"zuv.dxl.DxlPingResponse", "found: true", R"({"found":true})"},
    {"zuv.dxl.TemperatureSensorData", "temp_int: -3 temp16: 5",
     R"({"humidity_dec":0,"humidity_int":0,"temp16":5,"temp_dec":0,"temp_int":-3})"},
    {"zuv.msp.LedColors", "colors { hue: 1 } colors {}",
     R"({"colors":[{"hue":1,"saturation":0,"value":0},{"hue":0,"saturation":0,"value":0}]})"},
    {"zuv.vis.QRCodeData", "codes { data: 'x' pos_x: -5 }", R"({"codes":[{"data":"x","pos_x":-5,"pos_y":0}]})"},
    {"zuv.msp.Name", "craft_name: 'a\"\\\\\\n\\x01\\x7f\xc3\xa9/'", R"({"craft_name":"a\"\\\n\u0001)" "\x7f" "\xc3\xa9/\"}"},
    {"zuv.msp.Position", "x: 1.5 y: 2 z: -0.0", R"({"x":1.5,"y":2.0,"z":-0.0})"},
    {"zuv.msp.Position", "x: 1e16 y: 1e15 z: 1e-7", R"({"x":1e+16,"y":1000000000000000.0,"z":1e-7})"},
    {"zuv.msp.Position", "x: 0.00001 y: 123456.789 z: -1.5e300", R"({"x":0.00001,"y":123456.789,"z":-1.5e+300})"},
    {"zuv.msp.Position", "x: 5e-324 y: 1.7976931348623157e308 z: 0.000001",
     R"({"x":5e-324,"y":1.7976931348623157e+308,"z":1e-6})"},
    {"zuv.msp.Velocity", "x: nan y: inf z: -inf", R"({"x":null,"y":null,"z":null})"},
    {"zuv.nav.NavStatusResponse", "status: 'ok'", R"({"status":"ok"})"},
    // 32-bit floats widened before they are written.
    {"zuv.nav.Vector3", "x: 1e-7 y: 1e16 z: 3", R"({"x":1.0000000116860974e-7,"y":1.0000000272564224e+16,"z":3.0})"},
};

// Compares the whole string, so key order, spacing and number form all count.
TEST(JsonWriter, Replies) {
    for (const Written& w : kWritten) {
        SCOPED_TRACE(std::string(w.type) + " { " + w.text + " }");
        // Builds the message from text and compares its JSON output with the expected string.
        EXPECT_EQ(zuv::proto::to_json(*make(w.type, w.text)), w.json);
    }
}

// Sets the float fields directly, without going through the text form.
TEST(JsonWriter, FloatNanIsNull) {
    zuv::vis::CameraParameters p;
    // NaN in a 32-bit float field is written as null.
    p.set_brightness(std::numeric_limits<float>::quiet_NaN());
    // Infinity is written as null as well, the same as NaN.
    p.set_contrast(std::numeric_limits<float>::infinity());
    EXPECT_EQ(zuv::proto::to_json(p),
              R"({"brightness":null,"contrast":null,"fps":0,"height":0,"intrinsics":null,"saturation":0.0,"width":0})");
}

// The helpers append to an existing string, so several pieces can share one buffer; the spaces
// only separate the results.
TEST(JsonWriter, NumberAndStringPieces) {
    std::string out;
    // 500.0 is a whole number and must still be written with ".0".
    zuv::proto::json_append_number(out, 500.0);
    out += ' ';
    zuv::proto::json_append_number(out, -0.5);
    out += ' ';
    zuv::proto::json_append_number(out, std::nan(""));
    out += ' ';
    zuv::proto::json_append_string(out, "\b\f\t\x1f\"");
    EXPECT_EQ(out, R"(500.0 -0.5 null "\b\f\t\u001f\"")");
}

// Concatenates piece n times. For example, repeated(", 127", 2) gives ", 127, 127".
std::string repeated(std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

// The bound a reply is counted by before it arrives is never below the text of a message whose
// encoding fits it: for each kind of content at its widest per encoded byte (where the widest is
// reached, the bound is), and for random records of every type.
TEST(JsonSizeLimit, NoTextIsLongerThanItsBound) {
    // One message, given as text, whose JSON length is checked against the bound computed from its
    // encoded size.
    struct Case {
        const char* type;
        std::string text;
        bool reached;  // this content gives the most text per encoded byte the type allows
    };
    // A 32-bit float encodes in 4 bytes, yet this value widens to 24 characters of text.
    const std::string widest_float = "-1.2e-5";  // "-0.000012000000424450263" once widened
    const Case cases[] = {
        {"zuv.vis.ImageData", "height: 4294967295 width: 4294967295 data: '" + repeated("\\377", 1000) + "'", true},
        {"zuv.msp.Name", "craft_name: '" + repeated("\\001", 1000) + "'", true},
        {"zuv.dxl.DxlScanResponse", "found_ids: [127" + repeated(", 127", 999) + "]", true},
        {"zuv.msp.RC", "rc_channels: [-1" + repeated(", -1", 999) + "]", false},
        {"zuv.vis.CameraParameters",
         "brightness: " + widest_float + " intrinsics { distortion: [" + widest_float + repeated(", " + widest_float, 999) + "] }",
         true},
        {"zuv.msp.LedColors", repeated("colors {} ", 1000), false},
        {"zuv.vis.ArucoData", repeated("markers { center {} position {} } ", 300) + repeated("markers {} ", 300), false},
        {"zuv.vis.BlobData", "blobs { " + repeated("contour {} ", 1000) + "}", false},
        {"zuv.vis.QRCodeData", repeated("codes { data: '\\037' } ", 500), false},
    };
    // For every case the bound must hold, and for the cases marked reached it must also be close.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        const auto m = make(c.type, c.text);
        // The encoded size is what the bound is computed from.
        const std::size_t encoded = zuv::proto::encode(*m).size();
        const std::size_t text = zuv::proto::to_json(*m).size();
        // The bound depends on the message type as well as the encoded size.
        const std::size_t limit = zuv::proto::json_size_limit(*m, encoded);
        EXPECT_LE(text, limit);
        if (c.reached) {
            EXPECT_LE(limit - text, 256u);  // no more than its singular fields can differ
        }
    }
    // A fixed seed makes every run fill the same records, so a failure can be repeated.
    zuv::proto::test::Filler filler(2931);
    for (const google::protobuf::Descriptor* d : zuv::proto::test::all_message_types()) {
        // Map entry types are skipped here, so no map entry is filled on its own.
        if (d->options().map_entry()) continue;
        // Forty randomly filled records per message type.
        for (int round = 0; round < 40; ++round) {
            auto m = make(d->full_name());
            filler.fill(*m, 0);
            // Stops at the first record whose text exceeds its bound and prints that record.
            ASSERT_LE(zuv::proto::to_json(*m).size(), zuv::proto::json_size_limit(*m, zuv::proto::encode(*m).size()))
                << zuv::proto::test::show(*m);
        }
    }
}

}  // namespace
