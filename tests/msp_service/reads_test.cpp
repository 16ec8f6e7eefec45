// Reply payloads of every read, from the bytes the flight controller sends to the reply record:
// widths, sign and zero extension, scaling, the RC swap, text repair and each refusal text.

#include <gtest/gtest.h>

#include "table_helpers.hpp"

namespace zuv::msp::testing {
namespace {

// One read case holds the method, its MSP code, the reply bytes as hex, and either the expected
// reply in protobuf text form or the exact refusal text. A non-empty refusal decides which is
// checked; an empty reply with no refusal expects every field at its default. Some rows show
// optional tails: GetInavAnalogV2 needs 19 bytes, takes a 20th as rssi and ignores any after it.
// GetSensorBarometerV2 reads pressurePa as a little-endian float, so "00 00 C8 42" is 100.
struct ReadCase {
    std::string_view method;
    std::uint16_t code;
    std::string_view payload;  // hex
    std::string_view reply;    // text form of the expected reply, when it succeeds
    std::string_view refusal;  // the expected text, when it is refused
};

// Fields are little-endian, so "E8 03" is 1000 and "78 56 34 12" is 305419896. Signedness follows
// the field: "F6 FF" is pitch -10 and "09 80" is local_velocity_up -32759. "FF FF" is amperage
// 65535 in GetAnalog but -1 in GetBatteryState. GetPosition scales a signed 32-bit value by 1e-5,
// so 123456 gives 1.23456 and 0x80000000 gives -21474.83648; GetVelocity scales by 1e-3. Short
// payloads are refused, while bytes past the fixed fields are ignored, as in the 13-byte GetStatus
// row.
constexpr ReadCase kReads[] = {
    // Status, position and velocity.
    {"GetStatus", 101, "E8 03 05 00 21 00 78 56 34 12 02",
     "cycle_time: 1000 i2c_errors: 5 sensor_status: 33 active_modes_low: 305419896 profile: 2"},
    {"GetStatus", 101, "FF FF 00 00 00 00 FF FF FF FF FF 99 99",
     "cycle_time: 65535 active_modes_low: 4294967295 profile: 255"},
    {"GetStatus", 101, "E8 03 05 00 21 00 78 56 34 12", "", "Invalid status data length"},
    {"GetStatus", 101, "", "", "Invalid status data length"},
    {"GetStatusEx", 150, "01 00 02 00 03 00 04 00 00 00 05 06 00 FF FF 07",
     "cycle_time: 1 i2c_errors: 2 sensor_status: 3 active_modes_low: 4 profile: 5 cpu_load: 6 "
     "arming_flags: 65535 acc_calib_axis_flags: 7"},
    {"GetStatusEx", 150, "01 00 02 00 03 00 04 00 00 00 05 06 00 FF FF", "", "Invalid status ex data length"},
    {"GetPosition", 222, "40 E2 01 00 FF FF FF FF 00 00 00 80", "x: 1.23456 y: -0.00001 z: -21474.83648"},
    {"GetPosition", 222, "40 E2 01 00 FF FF FF FF 00 00 00", "", "Invalid position data length"},
    {"GetVelocity", 223, "40 E2 01 00 FF FF FF FF 00 00 00 80", "x: 123.456 y: -0.001 z: -2147483.648"},
    {"GetVelocity", 223, "", "", "Invalid velocity data length"},

    // Identity and board.
    {"GetApiVersion", 1, "02 05 00", "msp_protocol_version: 2 api_version_major: 5"},
    {"GetApiVersion", 1, "02 05", "", "Invalid API version data length"},
    {"GetFCVersion", 3, "FF 00 01 09 09", "fc_version_major: 255 fc_version_patch: 1"},
    {"GetFCVersion", 3, "FF 00", "", "Invalid FC version data length"},
    {"GetBoardInfo", 4, "41 42 43 44 34 12 02 00 03 58 59 5A",
     R"(board_identifier: "ABCD" hardware_revision: 4660 osd_support: 2 target_name_length: 3 target_name: "XYZ")"},
    // Nine bytes and an empty name is a complete board description.
    {"GetBoardInfo", 4, "53 49 54 4C 00 00 00 00 00", R"(board_identifier: "SITL")"},
    {"GetBoardInfo", 4, "53 49 54 4C 00 00 00 00", "", "Invalid board info data length"},
    {"GetBoardInfo", 4, "", "", "Invalid board info data length"},
    {"GetBoardInfo", 4, "41 42 43 44 00 00 00 00 04 58 59 5A", "", "target_name_length exceeds data"},
    {"GetBoardInfo", 4, "41 42 43 44 00 00 00 00 0A 31 32 33 34 35 36 37 38 39", "",
     "target_name_length exceeds data"},
    {"GetBoardInfo", 4, "41 42 43 44 00 00 00 00 09 31 32 33 34 35 36 37 38 39",
     R"(board_identifier: "ABCD" target_name_length: 9 target_name: "123456789")"},
    // Bytes past the declared name are ignored.
    {"GetBoardInfo", 4, "41 42 43 44 00 00 00 00 01 58 59 5A", R"(board_identifier: "ABCD" target_name_length: 1 target_name: "X")"},
    // Text is repaired, never trimmed: NULs stay, each ill-formed byte becomes U+FFFD.
    {"GetBoardInfo", 4, "41 42 00 00 00 00 00 00 00", R"(board_identifier: "AB\000\000")"},
    {"GetBoardInfo", 4, "FF 41 42 43 00 00 00 00 03 41 FF 42",
     R"(board_identifier: "\357\277\275ABC" target_name_length: 3 target_name: "A\357\277\275B")"},
    {"GetBuildInfo", 5, "44 65 63 20 31 32 20 32 30 32 36 30 36 3A 33 30 3A 30 30 61 62 63 31 32 33 34 00",
     R"(build_date: "Dec 12 2026" build_time: "06:30:00" git_revision: "abc1234")"},
    {"GetBuildInfo", 5, "44 65 63 20 31 32 20 32 30 32 36 30 36 3A 33 30 3A 30 30 61 62 63 31 32 33", "", "Invalid build info data length"},
    {"GetName", 10, "", ""},
    {"GetName", 10, "7A 75 76 00", R"(craft_name: "zuv\000")"},
    {"GetName", 10, "C3 A9 E2 82 C0", R"(craft_name: "\303\251\357\277\275\357\277\275")"},
    {"GetUID", 160, "01 00 00 00 02 00 00 00 03 00 00 00", "uid0: 1 uid1: 2 uid2: 3"},
    {"GetUID", 160, "01 00 00 00 02 00 00 00 03 00 00", "", "Invalid UID data length"},

    // Attitude, altitude, IMU, power and sensor health.
    {"GetAttitude", 108, "10 00 F6 FF 2C 01", "roll: 16 pitch: -10 yaw: 300"},
    {"GetAttitude", 108, "10 00 F6 FF 2C 01 7F 7F", "roll: 16 pitch: -10 yaw: 300"},
    {"GetAttitude", 108, "10 00 F6 FF 2C", "", "Invalid attitude data length"},
    {"GetAltitude", 109, "E8 03 00 00 9C FF 0A 00 00 00", "estimated_altitude: 1000 variometer: -100 baro_altitude: 10"},
    {"GetAltitude", 109, "FF FF FF FF FF FF 00 00 00 80",
     "estimated_altitude: -1 variometer: -1 baro_altitude: -2147483648"},
    {"GetAltitude", 109, "E8 03 00 00 9C FF 0A 00 00", "", "Invalid altitude data length"},
    {"GetImuData", 102, "00 80 01 00 02 00 03 00 04 00 05 00 06 00 07 00 FF 7F",
     "acc_x: -32768 acc_y: 1 acc_z: 2 gyro_x: 3 gyro_y: 4 gyro_z: 5 mag_x: 6 mag_y: 7 mag_z: 32767"},
    {"GetImuData", 102, "00 80 01 00 02 00 03 00 04 00 05 00 06 00 07 00 FF", "", "Invalid IMU data length"},
    {"GetAnalog", 110, "A8 10 27 FF 03 FF FF", "vbat: 168 mah_drawn: 10000 rssi: 1023 amperage: 65535"},
    {"GetAnalog", 110, "A8 10 27 FF 03 FF", "", "Invalid analog data length"},
    {"GetBatteryState", 130, "04 88 13 A8 10 27 FF FF 00 8C 06",
     "cell_count: 4 capacity: 5000 vbat_scaled: 168 mah_drawn: 10000 amperage: -1 vbat_actual: 1676"},
    {"GetBatteryState", 130, "04 88 13 A8 10 27 FF FF 00 8C", "", "Invalid battery state data length"},
    {"GetSonarAltitude", 58, "FF FF FF FF", "rangefinder_altitude: -1"},
    {"GetSonarAltitude", 58, "64 00 00 00", "rangefinder_altitude: 100"},
    {"GetSonarAltitude", 58, "64 00 00", "", "Invalid sonar altitude data length"},
    {"GetSensorStatus", 151, "01 02 03 04 05 06 07 08 FF",
     "overall_health: 1 gyro_status: 2 acc_status: 3 mag_status: 4 baro_status: 5 gps_status: 6 "
     "rangefinder_status: 7 pitot_status: 8 optflow_status: 255"},
    {"GetSensorStatus", 151, "01 02 03 04 05 06 07 08", "", "Invalid sensor status data length"},

    // RC channels and motors: the flight controller's third and fourth channels trade places.
    {"GetRC", 105, "DC 05 DD 05 DE 05 DF 05", "rc_channels: [1500, 1501, 1503, 1502]"},
    {"GetRC", 105, "DC 05 DD 05 DE 05 DF 05 E0 05 FF FF 01", "rc_channels: [1500, 1501, 1503, 1502, 1504, 65535]"},
    {"GetRC", 105, "DC 05 DD 05 DE 05 DF", "",
     "fewer channels were received than expected; >=4 were expected, but 3 were received"},
    {"GetRC", 105, "", "", "fewer channels were received than expected; >=4 were expected, but 0 were received"},
    {"GetMotor", 104, "FF FF 01", "motors: [65535]"},
    {"GetMotor", 104, "", ""},
    {"GetMotor", 104, "01", ""},

    // MSP v2 sensors.
    {"GetSensorRangefinderV2", 0x1F01, "07 FF FF FF FF", "quality: 7 distanceMm: -1"},
    {"GetSensorRangefinderV2", 0x1F01, "07 FF FF FF", "", "Invalid sensor rangefinder data length"},
    {"GetSensorOpticFlowV2", 0x1F02, "FF 01 00 00 00 FE FF FF FF", "quality: 255 motionX: 1 motionY: -2"},
    {"GetSensorOpticFlowV2", 0x1F02, "FF 01 00 00 00 FE FF FF", "", "Invalid optical flow data length"},
    {"GetSensorBarometerV2", 0x1F05, "02 FF FF FF FF 00 00 C8 42 F6 FF FF FF",
     "instance: 2 timeMs: 4294967295 pressurePa: 100 temp: -10"},
    {"GetSensorBarometerV2", 0x1F05, "02 FF FF FF FF 00 00 C8 42 F6 FF FF", "", "Invalid barometer data length"},
    {"GetInavOpticalFlowV2", 0x2001, "05 FF FF 02 00 FD FF 04 00",
     "quality: 5 flow_rate_x: -1 flow_rate_y: 2 body_rate_x: -3 body_rate_y: 4"},
    {"GetInavOpticalFlowV2", 0x2001, "05 FF FF 02 00 FD FF 04", "", "Invalid INAV optical flow data data length"},
    {"GetInavAnalogV2", 0x2002, "01 FF FF FF FF 02 00 00 00 03 00 00 00 04 00 00 00 05 06",
     "battery_flags: 1 vbat: 65535 amperage: -1 powerDraw: 2 mah_drawn: 3 mwh_drawn: 4 remaining_capacity: 5 "
     "percentage_remaining: 6"},
    {"GetInavAnalogV2", 0x2002, "01 FF FF FF FF 02 00 00 00 03 00 00 00 04 00 00 00 05 06 63",
     "battery_flags: 1 vbat: 65535 amperage: -1 powerDraw: 2 mah_drawn: 3 mwh_drawn: 4 remaining_capacity: 5 "
     "percentage_remaining: 6 rssi: 99"},
    {"GetInavAnalogV2", 0x2002, "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 63 01 02 03 04", "rssi: 99"},
    {"GetInavAnalogV2", 0x2002, "01 FF FF FF FF 02 00 00 00 03 00 00 00 04 00 00 00 05", "",
     "Invalid INAV analog data length"},
    {"GetInavFullLocalPoseV2", 0x2220, "01 00 02 00 03 00 04 00 00 00 FB FF 06 00 00 00 F9 FF F8 FF FF FF 09 80",
     "roll: 1 pitch: 2 yaw: 3 local_position_north: 4 local_velocity_north: -5 local_position_east: 6 "
     "local_velocity_east: -7 local_position_up: -8 local_velocity_up: -32759"},
    {"GetInavFullLocalPoseV2", 0x2220, "01 00 02 00 03 00 04 00 00 00 FB FF 06 00 00 00 F9 FF F8 FF FF FF 09", "",
     "Invalid inav full local pose data length"},

    // LED strip: whole entries or nothing.
    {"GetLedColors", 46, "", ""},
    {"GetLedColors", 46, "68 01 FF 80 00 00 00 00",
     "colors { hue: 360 saturation: 255 value: 128 } colors { }"},
    {"GetLedColors", 46, "68 01 FF 80 00 00", "", "Invalid led colors data length"},
    {"GetLedStripConfig", 48, "53 12 A6 7A",
     "leds { x: 5 y: 3 function: 2 overlay: 33 color: 9 direction: 42 params: 7 }"},
    {"GetLedStripConfig", 48, "", ""},
    {"GetLedStripConfig", 48, "53 12 A6 7A 00", "", "Invalid LED strip config data length"},
    {"GetLedStripModeColor", 127, "01 02 03 FF 00 07",
     "mode_color { mode_index: 1 direction_or_special_index: 2 color_index: 3 } "
     "mode_color { mode_index: 255 color_index: 7 }"},
    {"GetLedStripModeColor", 127, "01 02 03 04", "", "Invalid LED strip mode color data length"},

    // Navigation.
    {"GetNavStatus", 121, "01 02 03 04 05 68 01",
     "nav_mode: 1 nav_state: 2 active_wp_action: 3 active_wp_number: 4 nav_error: 5 target_heading: 360"},
    {"GetNavStatus", 121, "00 00 00 00 00 FF FF 00", "target_heading: 65535"},
    {"GetNavStatus", 121, "01 02 03 04 05 68", "", "Invalid nav status data length"},
    {"GetNavPoshold", 12, "01 E8 03 F4 01 D0 07 C8 00 1E 01 DC 05",
     "user_control_mode: 1 max_auto_speed: 1000 max_auto_climb_rate: 500 max_manual_speed: 2000 "
     "max_manual_climb_rate: 200 mc_max_bank_angle: 30 mc_alt_hold_throttle_type: 1 mc_hover_throttle: 1500"},
    {"GetNavPoshold", 12, "01 E8 03 F4 01 D0 07 C8 00 1E 01 DC", "", "Invalid nav poshold data length"},

    // Add-on bus: the payload whole, empty included.
    {"DxlReadMessage", 0x3001, "", ""},
    {"DxlReadMessage", 0x3001, "FF FF 01 02 00 FC", R"(data: "\377\377\001\002\000\374")"},
};

// Prints a case as its method and hex input, so a failing row can be found by its bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.method << " " << c.payload; }

class ReadPayload : public ::testing::TestWithParam<ReadCase> {};

// run_read decodes the bytes for the named method. A false outcome means no read goes by that
// name; otherwise it holds either the refusal string or the decoded Message.
TEST_P(ReadPayload, DecodesOrRefusesWithItsText) {
    const ReadCase& c = GetParam();
    // Pins every read's name to its code.
    EXPECT_EQ(code_of(c.method), c.code);
    auto outcome = run_read(c.method, hex(c.payload));
    ASSERT_TRUE(outcome) << c.method << " is not a read";
    if (!c.refusal.empty()) {
        ASSERT_TRUE(std::holds_alternative<std::string>(*outcome)) << "expected refusal: " << c.refusal;
        EXPECT_EQ(std::get<std::string>(*outcome), c.refusal);
        // Stops here so a refusal row never reaches the reply comparison.
        return;
    }
    ASSERT_TRUE(std::holds_alternative<Message>(*outcome)) << "refused: " << std::get<std::string>(*outcome);
    const auto& got = *std::get<Message>(*outcome);
    // parse_like parses the expected text into a new message of the same type as got, so rows
    // never name their reply type.
    const auto want = parse_like(got, c.reply);
    // On mismatch, both messages are printed in text form for comparison.
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(got, *want))
        << "got:  " << text_of(got) << "\nwant: " << text_of(*want);
}

// Names join the method and row index, because many rows share a method.
INSTANTIATE_TEST_SUITE_P(AllReads, ReadPayload, ::testing::ValuesIn(kReads),
                         [](const auto& info) { return fmt::format("{}_{}", info.param.method, info.index); });

}  // namespace
}  // namespace zuv::msp::testing

namespace zuv::msp::testing {
namespace {

// Board info needs at least nine bytes, with the name length at offset 8 and the name after it. In
// the table, length 4 with three name bytes is refused, while length 1 takes only "X". Here the
// 31-byte name makes exactly 9 + 31 = 40 bytes, which decode whole. Popping the last letter leaves
// 39, one short of what the length byte declares, and the read is refused.
TEST(ReadPayload, BoardNameFillsTheWholePayload) {
    payload::Payload p = hex("41 42 43 44 00 00 00 00");
    p.push_back(31);
    // 'a' + i % 26 wraps after 'z', so the 31 letters end in "abcde".
    for (int i = 0; i < 31; ++i) p.push_back(static_cast<std::uint8_t>('a' + i % 26));
    auto board = payload::board_info(p);
    ASSERT_TRUE(board) << board.error();
    EXPECT_EQ(board->target_name_length(), 31u);
    EXPECT_EQ(board->target_name(), "abcdefghijklmnopqrstuvwxyzabcde");
    p.pop_back();
    EXPECT_EQ(payload::board_info(p).error(), "target_name_length exceeds data");
}

// Because 7 and 256 share no factor, the first 256 bytes take every byte value once, NULs and
// bytes above 0x7F included. The reply data must match all 300 bytes, with no trimming or text
// repair.
TEST(ReadPayload, BusReadKeepsEveryByte) {
    payload::Payload p(300);
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i * 7);
    auto msg = payload::bus_read(p);
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->data(), std::string(p.begin(), p.end()));
}

// 4096 bytes of 0x11 make 1024 four-byte colours and 2048 two-byte motors, so list reads take as
// many whole entries as the payload holds. The table shows the other list rules. GetRC needs four
// channels and swaps the third and fourth, so 1502, 1503 come back as 1503, 1502. Motors and RC
// drop a trailing odd byte. LED colours, strip words and mode colours refuse anything that is not
// a whole number of 4-, 4- or 3-byte entries.
TEST(ReadPayload, ListReadsHaveNoUpperBound) {
    payload::Payload p(4096, 0x11);
    ASSERT_TRUE(payload::led_colors(p));
    // Each call decodes the payload again; the first result is only checked for success.
    EXPECT_EQ(payload::led_colors(p)->colors_size(), 1024);
    EXPECT_EQ(payload::motor(p)->motors_size(), 2048);
}

// One lossy_utf8 case: the input bytes as hex and the expected UTF-8. The NUL row needs an
// explicit length, because a bare "A\0B" would stop at the NUL. The same repair shows in the
// table, where board_identifier keeps "AB\000\000" and a leading FF becomes U+FFFD.
struct TextCase {
    std::string_view bytes;  // hex
    std::string_view text;   // expected UTF-8
};

// Each maximal ill-formed subsequence becomes exactly one U+FFFD.
constexpr TextCase kTexts[] = {
    {"", ""},
    {"41 00 42", std::string_view("A\0B", 3)},
    {"E2 82 AC", "\u20AC"},
    {"F0 9F 98 80", "\U0001F600"},
    {"FF", "\uFFFD"},
    {"80 80", "\uFFFD\uFFFD"},
    {"C0 AF", "\uFFFD\uFFFD"},                    // overlong lead bytes never start a sequence
    {"E0 80 AF", "\uFFFD\uFFFD\uFFFD"},           // overlong three-byte form
    {"ED A0 80", "\uFFFD\uFFFD\uFFFD"},           // surrogate
    {"F4 90 80 80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
    {"E2 82", "\uFFFD"},                          // truncated at the end: one subpart
    {"E2 82 41", "\uFFFDA"},                      // interrupted: the interrupting byte survives
    {"F0 9F 98 41 F0 9F", "\uFFFDA\uFFFD"},
    {"C3 A9 C3", "\u00E9\uFFFD"},
};

// Tracing a few rows: C0 can never begin a sequence, so "C0 AF" gives two replacements. In "E0 80
// AF", 80 may not follow E0, so each byte is replaced. "E2 82" at the end is one incomplete prefix
// and gives one U+FFFD. In "E2 82 41", the 41 ends the prefix and survives as A.
TEST(LossyText, ReplacesMaximalSubparts) {
    for (const auto& c : kTexts) {
        // The rows have no names, so the hex input is streamed to identify a failing one.
        EXPECT_EQ(payload::lossy_utf8(hex(c.bytes)), c.text) << c.bytes;
    }
}

}  // namespace
}  // namespace zuv::msp::testing
