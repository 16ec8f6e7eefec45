// Byte-exact encoding and decoding of records, checked against the wire bytes the peers exchange
// and against libprotobuf's own parser.
#include <gtest/gtest.h>

#include <cmath>

#include <google/protobuf/util/field_comparator.h>
#include <google/protobuf/util/message_differencer.h>

#include "msp.pb.h"
#include "observer.pb.h"
#include "proto/codec.hpp"
#include "support.hpp"

namespace {

using google::protobuf::Message;
using zuv::proto::test::hex;
using zuv::proto::test::make;
using zuv::proto::test::make_dynamic;
using zuv::proto::test::show;
using zuv::proto::test::to_hex;

// Compares two records field by field with libprotobuf's MessageDifferencer rather than
// operator==. The custom comparator lets NaN equal NaN, which the "data: nan" golden row and
// NanIsWrittenAndReadBack's kind of values need, since NaN never compares equal by value.
bool same(const Message& a, const Message& b) {
    google::protobuf::util::DefaultFieldComparator comparator;
    // Without this, a record holding NaN would never match its own round trip.
    comparator.set_treat_nan_as_equal(true);
    google::protobuf::util::MessageDifferencer differencer;
    differencer.set_field_comparator(&comparator);
    // A scalar at its default counts as present: -0.0 and 0.0 are the same value. (Presence of
    // nested records is checked by the bytes.)
    differencer.set_message_field_comparison(google::protobuf::util::MessageDifferencer::EQUIVALENT);
    // Returns true when no difference is found. Callers print show() of the other record on false.
    return differencer.Compare(a, b);
}

// One golden case: a record written in protobuf text format and the exact hex it must encode to.
// As a worked example, rc_channels [1500, ...] packs 1500 = 0x5DC as the varint DC 0B: the low
// seven bits 0x5C plus the continuation bit give DC, and 1500 >> 7 = 11 gives 0B. Four such
// two-byte values give the 08 length after the 0A key. A negative int32 such as amperage: -1 is
// sign-extended to 64 bits, so it takes ten bytes, nine FF and a final 01. Fields at their
// default, such as "ready: false" or "data: -0.0", write nothing at all.
struct Golden {
    const char* type;
    const char* text;  // the record, in protobuf text format
    const char* bytes;
};

// Records and their exact encodings.
const Golden kEncodings[] = {
    {"zuv.msp.ApiVersion", "api_version_major: 2 api_version_minor: 5", "10 02 18 05"},
    {"zuv.msp.ApiVersion", "", ""},
    {"zuv.msp.BatteryState", "amperage: -1", "28 FF FF FF FF FF FF FF FF FF 01"},
    {"zuv.msp.BatteryState", "amperage: -5", "28 FB FF FF FF FF FF FF FF FF 01"},
    {"zuv.msp.Analog", "amperage: 65535", "20 FF FF 03"},
    {"zuv.msp.FCVersion", "fc_version_major: 1 fc_version_minor: 2 fc_version_patch: 3", "08 01 10 02 18 03"},
    {"zuv.msp.BoardInfo",
     "board_identifier: 'ABCD' osd_support: 2 target_name_length: 3 target_name: 'XYZ'",
     "0A 04 41 42 43 44 18 02 28 03 32 03 58 59 5A"},
    {"zuv.msp.Name", "craft_name: ''", ""},
    {"zuv.msp.Attitude", "", ""},
    {"zuv.msp.Attitude", "roll: -1 pitch: 0 yaw: 5", "08 FF FF FF FF FF FF FF FF FF 01 18 05"},
    {"zuv.msp.RC", "rc_channels: [1500, 1500, 1000, 1500]", "0A 08 DC 0B DC 0B E8 07 DC 0B"},
    {"zuv.msp.RC", "rc_channels: -1", "0A 0A FF FF FF FF FF FF FF FF FF 01"},
    {"zuv.msp.RC", "", ""},
    {"zuv.msp.Motor", "motors: [1000, 0, 2000]", "0A 05 E8 07 00 D0 0F"},
    {"zuv.msp.Position", "x: 1.5 y: 0 z: -0.0", "09 00 00 00 00 00 00 F8 3F"},
    {"zuv.msp.SensorBarometerV2", "pressurePa: 101325.0", "1D 80 E6 C5 47"},
    {"zuv.msp.SetLedColors", "color_index: 2", "08 02"},
    {"zuv.msp.SetLedColors", "color_index: 2 color {}", "08 02 12 00"},
    {"zuv.msp.SetRawRC", "rc_channels: [1500, 1500, 1000, 1500]", "0a 08 dc 0b dc 0b e8 07 dc 0b"},
    {"zuv.msp.DxlRawMessage", "data: '\\x01\\x02\\x03'", "0a 03 01 02 03"},
    {"zuv.msp.LedStripConfig", "leds {}", "0a 00"},
    {"zuv.msp.LedColors", "colors { hue: 1 } colors {} colors { value: 3 }", "0A 02 08 01 0A 00 0A 02 18 03"},
    {"zuv.observer.ServiceRequest", "service_name: 'msp'", "0A 03 6D 73 70"},
    {"zuv.observer.ServiceRequest", "", ""},
    {"zuv.observer.ReadyResponse", "ready: true", "08 01"},
    {"zuv.observer.ReadyResponse", "ready: false", ""},
    {"zuv.observer.DroneState", "pos_z: -2.0 api_parts: 3 rc_channels: [1500, -1]",
     "19 00 00 00 00 00 00 00 C0 30 03 42 0C DC 0B FF FF FF FF FF FF FF FF FF 01"},
    {"zuv.observer.DroneState", "", ""},
    {"zuv.observer.DroneCapabilities", "has_navigation: true has_vision: true has_dxl: true vision_mode: 'ws'",
     "08 01 10 01 1A 02 77 73 38 01"},
    {"zuv.config.CameraConfig", "url: 'ab'", "0A 02 61 62"},
    {"zuv.config.MspConfig", "baudrate: 115200", "30 80 84 07"},
    {"zuv.config.MspConfig", "grpc { host: '' port: -1 }", "0A 0B 10 FF FF FF FF FF FF FF FF FF 01"},
    {"zuv.config.MspConfig", "grpc {}", "0A 00"},
    {"zuv.config.VisionConfig", "camera { url: '' }", "32 00"},
    {"zuv.config.BlobDetectionConfig", "color { name: '' upper: [255, 255, 255] lower: [0, 0, 0] }",
     "1A 0D 12 06 FF 01 FF 01 FF 01 1A 03 00 00 00"},
    {"zuv.config.GpioConfig", "port: -1", "10 FF FF FF FF FF FF FF FF FF 01"},
    {"zuv.config.TakeoffConfig",
     "min_altitude: 0.5 max_altitude: 3.0 exponent: 1.5 num_steps: 30 timing { stability: 2.0 }",
     "0D 00 00 00 3F 15 00 00 40 40 1D 00 00 C0 3F 20 1E 2A 05 0D 00 00 00 40"},
    {"zuv.config.TakeoffConfig", "timing { stability: 0 }", "2A 00"},
    {"zuv.config.YawConfig", "max_yaw_rate: 1.0 kp: 0.5", "0D 00 00 80 3F 15 00 00 00 3F"},
    {"zuv.config.MoveConfig", "reset_position_after: true", "18 01"},
    {"zuv.config.GlobalPlannerConfig", "planner: '' carrot {} smooth_path: true", "12 00 20 01"},
    {"zuv.config.SmootherConfig", "max_iterations: -1", "08 FF FF FF FF FF FF FF FF FF 01"},
    {"zuv.config.LocalControllerConfig", "pid { use_vel_pid: true }", "2A 02 20 01"},
    {"zuv.dxl.DxlDeviceRequest", "id: 0", ""},
    {"zuv.dxl.DxlWriteResponse", "success: false", ""},
    {"zuv.dxl.DxlWriteResponse", "success: true", "08 01"},
    {"zuv.dxl.WriteLedRgbRequest", "id: 1 red: 255 green: 0 blue: 16", "08 01 10 FF 01 20 10"},
    {"zuv.dxl.WriteDriverDc1ChRequest", "power: -1", "10 FF FF FF FF FF FF FF FF FF 01"},
    {"zuv.dxl.DxlScanResponse", "found_ids: [1, 2, 200]", "0A 04 01 02 C8 01"},
    {"zuv.dxl.DxlScanResponse", "", ""},
    {"zuv.gpio.PinResponse", "success: true value: 0 error: ''", "08 01"},
    {"zuv.gpio.PinResponse", "success: true value: 300", "08 01 10 AC 02"},
    {"zuv.websocket.CameraFrame", "", ""},
    {"zuv.websocket.CameraFrame", "jpeg_data: '\\xFF\\xD8' width: 2 height: 1", "0A 02 FF D8 10 02 18 01"},
    {"zuv.nav.AltitudeData", "data: 1.5", "0D 00 00 C0 3F"},
    {"zuv.nav.AltitudeData", "data: 0", ""},
    {"zuv.nav.AltitudeData", "data: -0.0", ""},
    {"zuv.nav.AltitudeData", "data: nan", "0D 00 00 C0 7F"},
    {"zuv.nav.Vector3", "x: 0 y: 2 z: 0", "15 00 00 00 40"},
    {"zuv.nav.Yaw", "data: 90", "08 5A"},
    {"zuv.vis.CameraParameters", "intrinsics { distortion: [1, 2] }", "22 0A 2A 08 00 00 80 3F 00 00 00 40"},
    {"google.protobuf.Empty", "", ""},
};

// Each row is checked five ways: the exact bytes, encoded_size, libprotobuf parsing our bytes, our
// own decoder reading them back, and records without generated code encoding and decoding the same
// bytes.
TEST(CodecGolden, EncodesExactBytesThatLibprotobufReadsBack) {
    for (const Golden& g : kEncodings) {
        // The trace shows the type and the text form, so a failing row can be found without
        // decoding the bytes by hand.
        SCOPED_TRACE(std::string(g.type) + " { " + g.text + " }");
        const auto record = make(g.type, g.text);
        // The hex text in the table becomes the raw bytes that encode must produce.
        const std::string expected = hex(g.bytes);
        const std::string ours = zuv::proto::encode(*record);
        // Both sides are compared as hex text, so a mismatch message shows readable bytes instead
        // of raw binary.
        EXPECT_EQ(to_hex(ours), to_hex(expected));
        // encoded_size must predict the written length exactly. For the rows that encode to
        // nothing, it must return 0.
        EXPECT_EQ(zuv::proto::encoded_size(*record), expected.size());

        // An independent reader sees the same record in our bytes.
        const auto oracle = make(g.type);
        // A failed ParseFromString stops the test, since comparing a half-parsed oracle would only
        // add noise.
        ASSERT_TRUE(oracle->ParseFromString(ours));
        EXPECT_TRUE(same(*record, *oracle)) << show(*oracle);

        // And our decoder gives the record back.
        const auto back = make(g.type);
        // Our decoder reads back the bytes it wrote itself. A success here alone would not prove
        // the encoding correct, which is why the libprotobuf check above comes first.
        ASSERT_TRUE(zuv::proto::decode_into(ours, *back).has_value());
        EXPECT_TRUE(same(*record, *back)) << show(*back);

        // A record without generated code goes through reflection: the same bytes both ways.
        const auto dynamic = make_dynamic(g.type, g.text);
        EXPECT_EQ(to_hex(zuv::proto::encode(*dynamic)), to_hex(expected));
        const auto dynamic_back = make_dynamic(g.type);
        // Decoding into a fresh dynamic record and encoding it again must give the expected bytes.
        // This is a full round trip that never uses libprotobuf's serializer.
        ASSERT_TRUE(zuv::proto::decode_into(ours, *dynamic_back).has_value());
        EXPECT_EQ(to_hex(zuv::proto::encode(*dynamic_back)), to_hex(expected));
    }
}

// The five bytes already in out must stay untouched, and the record's four bytes must follow them.
// This shows that encode_append neither clears nor overwrites the string it is given.
TEST(CodecGolden, EncodeAppendAddsAfterExistingBytes) {
    std::string out = hex("00 00 00 00 04");
    zuv::proto::encode_append(*make("zuv.msp.ApiVersion", "api_version_major: 2 api_version_minor: 5"), out);
    EXPECT_EQ(to_hex(out), "00 00 00 00 04 10 02 18 05");
}

// One input a peer may send and the record it must decode to. Unlike kEncodings, these bytes need
// not be what encode writes: they include short negative varints, repeated fields, unpacked runs
// and undeclared fields.
struct Decoding {
    const char* type;
    const char* bytes;
    const char* text;  // the decoded record
};

// As a worked example, "28 FF FF FF FF 0F" is a five-byte varint of 0xFFFFFFFF. For the int32
// field amperage, keeping the low 32 bits gives -1, the same value as the ten-byte form. Likewise
// "85 80 80 80 10" is 2^32 + 5, and the 32-bit fields keep only 5. A bool read as 2 ("08 02" in
// DxlWriteResponse) decodes as true.
const Decoding kDecodings[] = {
    {"zuv.msp.BatteryState", "28 FF FF FF FF 0F", "amperage: -1"},
    {"zuv.msp.BatteryState", "28 FB FF FF FF 0F", "amperage: -5"},
    {"zuv.msp.Attitude", "08 FF FF FF FF 0F", "roll: -1"},
    {"zuv.msp.SetHead", "08 85 80 80 80 10", "heading: 5"},                    // 2^32 + 5
    {"zuv.dxl.DxlDeviceRequest", "08 85 80 80 80 10", "id: 5"},
    {"zuv.gpio.SetPinRequest", "10 85 80 80 80 10", "value: 5"},
    {"zuv.config.GpioConfig", "10 FF FF FF FF 0F", "port: -1"},                 // 4294967295
    {"zuv.msp.ApiVersion", "", ""},
    {"zuv.msp.ApiVersion", "08 01 08 02", "msp_protocol_version: 2"},          // the last value wins
    {"zuv.msp.ApiVersion", "10 02 78 01", "api_version_major: 2"},             // field 15 skipped
    {"zuv.msp.ApiVersion", "79 01 02 03 04 05 06 07 08 10 02", "api_version_major: 2"},
    {"zuv.msp.ApiVersion", "7A 03 01 02 03 10 02", "api_version_major: 2"},
    {"zuv.msp.ApiVersion", "7D 01 02 03 04 10 02", "api_version_major: 2"},
    // A group (its inner field 1 is not the record's field 1) and a nested group, skipped.
    {"zuv.msp.ApiVersion", "A3 01 08 01 7B 08 07 7C A4 01 10 02", "api_version_major: 2"},
    {"zuv.msp.Attitude", "08 01 08 02 20 07", "roll: 2"},
    {"zuv.msp.StatusEx", "30 0A 30 14 48 01", "cpu_load: 20"},
    {"zuv.msp.Name", "0A 00", ""},
    {"zuv.msp.RC", "08 DC 0B 08 E8 07", "rc_channels: [1500, 1000]"},
    {"zuv.msp.RC", "0A 02 DC 0B 08 E8 07 08 01", "rc_channels: [1500, 1000, 1]"},
    {"zuv.msp.SetRawRC", "08 dc 0b 08 dc 0b 08 e8 07 08 dc 0b", "rc_channels: [1500, 1500, 1000, 1500]"},
    {"zuv.msp.SetRawRC", "08 dc 0b 0a 04 dc 0b e8 07 08 dc 0b", "rc_channels: [1500, 1500, 1000, 1500]"},
    {"zuv.msp.SetLedColors", "08 02 12 00", "color_index: 2 color {}"},
    {"zuv.msp.SetLedColors", "08 02", "color_index: 2"},
    {"zuv.msp.SetLedStripConfig", "12 00", "config {}"},
    {"zuv.msp.DxlRawMessage", "0a 03 01 02 03 0a 01 09", "data: '\\x09'"},
    {"zuv.msp.GetDataRequest", "08 01", ""},
    {"zuv.msp.LedStripConfig", "0a 00", "leds {}"},
    {"zuv.dxl.DxlWriteResponse", "08 02", "success: true"},
    {"zuv.dxl.DxlScanResponse", "08 01 08 02 08 C8 01", "found_ids: [1, 2, 200]"},
    {"zuv.dxl.WriteDriverDc1ChRequest", "10 FF FF FF FF FF FF FF FF FF 01", "power: -1"},
    {"zuv.config.CameraConfig", "0A 02 61 62 10 05", "url: 'ab'"},
    {"zuv.config.SelectedDroneRequest", "", ""},
    {"zuv.config.MspConfig", "0A 00", "grpc {}"},
    {"zuv.gpio.GetPinRequest", "0A 01 61 0A 01 62", "pin: 'b'"},
    {"zuv.vis.CameraParameters", "22 0F 2A 08 00 00 80 3F 00 00 00 40 2D 00 00 40 40",
     "intrinsics { distortion: [1, 2, 3] }"},
    {"zuv.vis.QRCodeData", "0A 0B 10 FB FF FF FF FF FF FF FF FF 01", "codes { pos_x: -5 }"},
    // A nested record given twice merges: the second occurrence keeps x from the first.
    {"zuv.vis.ArucoData", "0A 0E 42 05 0D 00 00 80 3F 42 05 15 00 00 00 40",
     "markers { position { x: 1 y: 2 } }"},
    {"google.protobuf.Empty", "08 01 12 00 1D 00 00 00 00", ""},
};

// Each row must decode without error to a record equal to the one built from its text. Success is
// checked with ASSERT, so the printed error() is the decoder's own text.
TEST(CodecGolden, DecodesWireBytes) {
    for (const Decoding& d : kDecodings) {
        SCOPED_TRACE(std::string(d.type) + " <- " + d.bytes);
        const auto expected = make(d.type, d.text);
        const auto got = make(d.type);
        const auto result = zuv::proto::decode_into(hex(d.bytes), *got);
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_TRUE(same(*expected, *got)) << show(*got);
        // Unknown fields are never kept: encoding again drops them.
        EXPECT_TRUE(got->GetReflection()->GetUnknownFields(*got).empty());
        // Comparing re-encodings also shows that undeclared or repeated input fields leave no
        // trace. For example, Empty given three fields still encodes to nothing.
        EXPECT_EQ(to_hex(zuv::proto::encode(*got)), to_hex(zuv::proto::encode(*expected)));

        // The same bytes decoded into a record without generated code must encode identically to
        // the expected record.
        const auto dynamic = make_dynamic(d.type);
        ASSERT_TRUE(zuv::proto::decode_into(hex(d.bytes), *dynamic).has_value());
        EXPECT_EQ(to_hex(zuv::proto::encode(*dynamic)), to_hex(zuv::proto::encode(*expected)));
    }
}

// The input holds a packed run of one value (0A 02 DC 0B) followed by two unpacked elements (08 E8
// 07, 08 01). Decoding joins them, and encoding writes a single packed run whose length is 2 + 2 +
// 1 = 5 bytes.
TEST(CodecGolden, RepeatedScalarsReencodeAsOnePackedRun) {
    auto rc = zuv::proto::decode<zuv::msp::RC>(hex("0A 02 DC 0B 08 E8 07 08 01"));
    ASSERT_TRUE(rc.has_value());
    EXPECT_EQ(to_hex(zuv::proto::encode(*rc)), "0A 05 DC 0B E8 07 01");
}

// The record starts with a string and a repeated element set. The input sets only field 6
// (api_parts) to 3.
TEST(CodecGolden, DecodeIntoReplacesWhatTheRecordHeld) {
    zuv::observer::DroneState state;
    state.set_command("old");
    state.add_rc_channels(7);
    // decode_into clears the record before reading. Without that, command would keep "old" and the
    // decoded elements would be appended after 7.
    ASSERT_TRUE(zuv::proto::decode_into(hex("30 03"), state).has_value());
    EXPECT_EQ(state.command(), "");
    EXPECT_EQ(state.rc_channels_size(), 0);
    EXPECT_EQ(state.api_parts(), 3u);
}

// NaN is never equal to itself, so the check uses std::isnan instead of comparing values. The test
// holds as long as the bytes keep a NaN, whatever its payload.
TEST(CodecGolden, NanIsWrittenAndReadBack) {
    zuv::observer::DroneState state;
    state.set_pos_x(std::nan(""));
    const auto back = zuv::proto::decode<zuv::observer::DroneState>(zuv::proto::encode(state));
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(std::isnan(back->pos_x()));
}

}  // namespace
