// The debug rendering of BoardInfo and its string escaping.
#include <gtest/gtest.h>

#include <string>

#include "proto/board_info_debug.hpp"

namespace {

using zuv::proto::board_info_debug;
using zuv::proto::debug_quoted;

// Unset fields are still rendered with their zero or empty value. Lines are indented by four
// blanks, and every field line ends in a comma, the last one included. The closing brace has no
// newline after it.
TEST(BoardInfoDebug, RendersEveryFieldInNumberOrder) {
  zuv::msp::BoardInfo info;
  info.set_board_identifier("ABCD");
  info.set_osd_support(2);
  info.set_target_name_length(3);
  info.set_target_name("XYZ");
  EXPECT_EQ(board_info_debug(info),
            "BoardInfo {\n"
            "    board_identifier: \"ABCD\",\n"
            "    hardware_revision: 0,\n"
            "    osd_support: 2,\n"
            "    comm_capabilities: 0,\n"
            "    target_name_length: 3,\n"
            "    target_name: \"XYZ\",\n"
            "}");
}

// 65535 and 4294967295, the largest uint32, must print as unsigned decimals. The unset
// board_identifier prints as an empty quoted string.
TEST(BoardInfoDebug, DefaultsAndExtremes) {
  zuv::msp::BoardInfo info;
  info.set_hardware_revision(65535);
  info.set_comm_capabilities(4294967295u);
  info.set_target_name("\"\n");
  EXPECT_EQ(board_info_debug(info),
            "BoardInfo {\n"
            "    board_identifier: \"\",\n"
            "    hardware_revision: 65535,\n"
            "    osd_support: 0,\n"
            "    comm_capabilities: 4294967295,\n"
            "    target_name_length: 0,\n"
            "    target_name: \"\\\"\\n\",\n"
            "}");
}

// name becomes the gtest case name through the generator passed to INSTANTIATE_TEST_SUITE_P, so it
// must be unique and made only of letters, digits and underscores.
struct EscapeCase {
  const char* name;
  std::string input;
  std::string expected;  // without the surrounding quotes
};

class DebugQuoted : public ::testing::TestWithParam<EscapeCase> {};

// Besides the exact match, no raw carriage return or line feed may remain, so the output always
// stays on one line.
TEST_P(DebugQuoted, Escapes) {
  const auto& c = GetParam();
  const std::string out = debug_quoted(c.input);
  EXPECT_EQ(out, "\"" + c.expected + "\"");
  EXPECT_EQ(out.find('\n'), std::string::npos);
  EXPECT_EQ(out.find('\r'), std::string::npos);
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    Table, DebugQuoted,
    ::testing::Values(
        EscapeCase{"empty", "", ""},
        EscapeCase{"plain", "VLD7S", "VLD7S"},
        EscapeCase{"quote", "a\"b", "a\\\"b"},
        EscapeCase{"backslash", "a\\b", "a\\\\b"},
        EscapeCase{"single_quote_unchanged", "it's", "it's"},
        EscapeCase{"named_controls", "\t\r\n", "\\t\\r\\n"},
        EscapeCase{"nul", "a\0b"s, "a\\0b"},
        EscapeCase{"other_c0_controls", "\x01\x1b\x1f", "\\u{1}\\u{1b}\\u{1f}"},
        EscapeCase{"del", "\x7f", "\\u{7f}"},
        EscapeCase{"blank_and_tilde_print", " ~", " ~"},
        EscapeCase{"cyrillic_unchanged", "Ошибка", "Ошибка"},
        EscapeCase{"astral_unchanged", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        EscapeCase{"c1_next_line", "\xC2\x85", "\\u{85}"},
        // Separators other than the blank do not print, the no-break space among them.
        EscapeCase{"no_break_space", "\xC2\xA0", "\\u{a0}"},
        EscapeCase{"combining_mark", "e\xCC\x81", "e\\u{301}"},
        EscapeCase{"unassigned", "\xF0\xB0\x80\x80\xF3\xA0\x80\x80", "\xF0\xB0\x80\x80\\u{e0000}"},
        EscapeCase{"zero_width_space", "\xE2\x80\x8B", "\\u{200b}"},
        EscapeCase{"line_separator", "\xE2\x80\xA8", "\\u{2028}"},
        EscapeCase{"right_to_left_override", "\xE2\x80\xAE", "\\u{202e}"},
        EscapeCase{"byte_order_mark", "\xEF\xBB\xBF", "\\u{feff}"},
        EscapeCase{"private_use", "\xEE\x80\x80", "\\u{e000}"},
        EscapeCase{"max_code_point", "\xF4\x8F\xBF\xBF", "\\u{10ffff}"},
        EscapeCase{"invalid_byte", "a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        EscapeCase{"truncated_sequence", "\xE2\x82", "\xEF\xBF\xBD"},
        EscapeCase{"truncated_then_ascii", "\xE2\x82" "A", "\xEF\xBF\xBD" "A"},
        EscapeCase{"surrogate_encoded", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        EscapeCase{"overlong_slash", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        EscapeCase{"beyond_unicode", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
