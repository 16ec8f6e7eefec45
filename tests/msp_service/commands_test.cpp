// Every command from its request to the payload it queues, or to the exact refusal: order of
// checks, RC and motor ranges, 8- and 16-bit limits, and the packing of the LED word.

#include <gtest/gtest.h>

#include "table_helpers.hpp"

namespace zuv::msp::testing {
namespace {

// One command case holds the method, its MSP code, the request in protobuf text form, and either
// the expected payload as hex or the exact refusal. A non-empty refusal marks a refused case.
// Otherwise an empty payload string expects an empty payload, as for SetRebootCmd and for
// SetMotorCmd with no values.
struct CommandCase {
    std::string_view method;
    std::uint16_t code;
    std::string_view request;  // text form
    std::string_view payload;  // hex, when accepted
    std::string_view refusal;  // when refused
};

// Values are little-endian: RC and motor values 950 and 2049 encode as "B6 03" and "01 08", the
// inclusive ends of the range. 949 and 2050 are refused with the zero-based index of the first bad
// value. For RC, three channels are refused before any value is looked at, so [0, 0, 0] reports
// the count. When several fields are out of range, only the first in check order is named, as with
// color_index 256 beside hue 70000. A missing colour or config outranks an out-of-range index.
constexpr CommandCase kCommands[] = {
    {"SetNameCmd", 11, "", ""},
    {"SetNameCmd", 11, R"(craft_name: "zuv \303\251")", "7A 75 76 20 C3 A9"},
    {"SetRebootCmd", 68, "", ""},

    // RC: the count is checked first, then each channel in order.
    {"SetRawRCCmd", 200, "rc_channels: [950, 2049, 1500, 1500]", "B6 03 01 08 DC 05 DC 05"},
    {"SetRawRCCmd", 200, "rc_channels: [1000, 1100, 1200, 1300, 1400]", "E8 03 4C 04 B0 04 14 05 78 05"},
    {"SetRawRCCmd", 200, "", "", "fewer channels were received than expected; >=4 were expected, but 0 were received"},
    {"SetRawRCCmd", 200, "rc_channels: [0, 0, 0]", "",
     "fewer channels were received than expected; >=4 were expected, but 3 were received"},
    {"SetRawRCCmd", 200, "rc_channels: [1500, 1500, 949, 1500]", "", "Out of bounds in set_rc_cmd in channel: 2 949"},
    {"SetRawRCCmd", 200, "rc_channels: [2050, 1500, 1500, 1500]", "", "Out of bounds in set_rc_cmd in channel: 0 2050"},
    {"SetRawRCCmd", 200, "rc_channels: [-1, 1500, 1500, 1500]", "", "Out of bounds in set_rc_cmd in channel: 0 -1"},
    {"SetRawRCCmd", 200, "rc_channels: [1500, 1500, 1500, 1500, 3000, 0]", "",
     "Out of bounds in set_rc_cmd in channel: 4 3000"},

    {"SetHeadCmd", 211, "heading: 359", "67 01"},
    {"SetHeadCmd", 211, "", "00 00"},
    {"SetHeadCmd", 211, "heading: 65535", "FF FF"},
    {"SetHeadCmd", 211, "heading: 65536", "", "heading must fit in u16"},

    // Motors: no count rule, the same range.
    {"SetMotorCmd", 214, "", ""},
    {"SetMotorCmd", 214, "motor_values: [950, 2049]", "B6 03 01 08"},
    {"SetMotorCmd", 214, "motor_values: [1500, 4294967295]", "", "Out of bounds in set_motor_cmd in motor: 1 4294967295"},
    {"SetMotorCmd", 214, "motor_values: [949]", "", "Out of bounds in set_motor_cmd in motor: 0 949"},

    // LED palette: a missing colour before any range, then the fields in order.
    {"SetLedColorsCmd", 47, "color_index: 2 color { hue: 65535 saturation: 0 value: 255 }", "02 FF FF 00 FF"},
    {"SetLedColorsCmd", 47, "color {}", "00 00 00 00 00"},
    {"SetLedColorsCmd", 47, "color_index: 300", "", "Missing color"},
    {"SetLedColorsCmd", 47, "color_index: 256 color { hue: 70000 }", "", "color_index must fit in u8"},
    {"SetLedColorsCmd", 47, "color { hue: 65536 saturation: 256 }", "", "hue must fit in u16"},
    {"SetLedColorsCmd", 47, "color { saturation: 256 value: 256 }", "", "saturation must fit in u8"},
    {"SetLedColorsCmd", 47, "color { value: 256 }", "", "value must fit in u8"},

    // LED word: each field masked to its width, none spilling into its neighbour.
    {"SetLedStripConfigCmd", 49,
     "led_index: 4 config { x: 5 y: 3 function: 2 overlay: 33 color: 9 direction: 42 params: 7 }", "04 53 12 A6 7A"},
    {"SetLedStripConfigCmd", 49, "config { x: 17 y: 3 }", "00 13 00 00 00"},
    {"SetLedStripConfigCmd", 49, "config { x: 16 overlay: 64 direction: 64 params: 16 }", "00 00 00 00 00"},
    {"SetLedStripConfigCmd", 49,
     "led_index: 255 config { x: 15 y: 15 function: 15 overlay: 63 color: 15 direction: 63 params: 15 }",
     "FF FF FF FF FF"},
    {"SetLedStripConfigCmd", 49, "config { overlay: 1 }", "00 00 10 00 00"},
    {"SetLedStripConfigCmd", 49, "config { color: 1 }", "00 00 00 04 00"},
    {"SetLedStripConfigCmd", 49, "config { direction: 1 }", "00 00 00 40 00"},
    {"SetLedStripConfigCmd", 49, "led_index: 300", "", "Missing config"},
    {"SetLedStripConfigCmd", 49, "led_index: 256 config {}", "", "led_index must fit in u8"},

    {"SetLedStripModeColorCmd", 221, "mode_index: 1 direction_or_special_index: 2 color_index: 255", "01 02 FF"},
    {"SetLedStripModeColorCmd", 221, "mode_index: 256 color_index: 999", "", "mode_index must fit in u8"},
    {"SetLedStripModeColorCmd", 221, "direction_or_special_index: 256 color_index: 999", "",
     "direction_or_special_index must fit in u8"},
    {"SetLedStripModeColorCmd", 221, "color_index: 256", "", "color_index must fit in u8"},

    {"DxlSendMessage", 0x3000, "", ""},
    {"DxlSendMessage", 0x3000, R"(data: "\377\377\001\002\001\373")", "FF FF 01 02 01 FB"},
};

// Lets googletest print a case as its method and request text instead of raw bytes.
void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.method << " {" << c.request << "}"; }

class CommandPayload : public ::testing::TestWithParam<CommandCase> {};

TEST_P(CommandPayload, BuildsOrRefusesWithItsText) {
    const CommandCase& c = GetParam();
    // Pins each method name to its code, so a row with the wrong code fails even when its payload
    // matches.
    EXPECT_EQ(code_of(c.method), c.code);
    auto outcome = run_command(c.method, c.request);
    // An empty outcome means run_command knows no command by this name; otherwise it holds either
    // a refusal string or a built payload.
    ASSERT_TRUE(outcome) << c.method << " is not a command";
    if (!c.refusal.empty()) {
        ASSERT_TRUE(std::holds_alternative<std::string>(*outcome)) << "expected refusal: " << c.refusal;
        EXPECT_EQ(std::get<std::string>(*outcome), c.refusal);
    } else {
        ASSERT_TRUE(std::holds_alternative<payload::Payload>(*outcome)) << "refused: " << std::get<std::string>(*outcome);
        // Both sides go through to_hex, so a mismatch prints as readable hex bytes.
        EXPECT_EQ(to_hex(std::get<payload::Payload>(*outcome)), to_hex(hex(c.payload)));
    }
}

// Names join the method with the row index, because many rows share a method and parameterised
// test names must be unique.
INSTANTIATE_TEST_SUITE_P(AllCommands, CommandPayload, ::testing::ValuesIn(kCommands),
                         [](const auto& info) { return fmt::format("{}_{}", info.param.method, info.index); });

// The word read from a strip entry is the word a command writes for the same LED.
TEST(LedWord, ReadsBackWhatItWrites) {
    // Each word is decoded as a one-entry strip reply and then re-encoded as a command. The table
    // shows the field widths: four bits each for x, y, function, color and params, and six each
    // for overlay and direction, 32 in all. So every bit of 0xFFFFFFFF, and the high bit of
    // 0x80000001, must survive the round trip.
    for (std::uint32_t word : {0x7AA61253u, 0u, 0xFFFFFFFFu, 0x12345678u, 0x80000001u}) {
        payload::Payload entry;
        payload::put_u32(entry, word);
        auto strip = payload::led_strip_config(entry);
        ASSERT_TRUE(strip);
        ASSERT_EQ(strip->leds_size(), 1);
        // Only the config is copied, so led_index keeps its default.
        SetLedStripConfig cmd;
        *cmd.mutable_config() = strip->leds(0);
        auto built = payload::set_led_strip_config(cmd);
        ASSERT_TRUE(built);
        // Offset 1 skips the led_index byte that leads the built payload, as in "04 53 12 A6 7A".
        EXPECT_EQ(payload::u32_at(*built, 1), word) << std::hex << word;
    }
}

}  // namespace
}  // namespace zuv::msp::testing
