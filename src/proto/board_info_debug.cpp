/*
 * Builds the BoardInfo debug text one field at a time. String fields go through debug_quoted, and
 * integer fields are written in decimal. Each name and value pair becomes one indented line ending
 * in a comma.
 */
#include "proto/board_info_debug.hpp"

#include <charconv>
#include <cstdint>

namespace zuv::proto {
namespace {

void append_number(std::string& out, std::uint64_t value, int base = 10) {
  // 24 bytes hold any uint64 in base 10, which needs at most 20 digits. to_chars writes no
  // terminator, so only [buf, end) is appended.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, base);
  out.append(buf, end);
}

void append_field(std::string& out, std::string_view name, std::string_view value) {
  // Four spaces of indent and a trailing ",\n", including on the last field.
  out.append("    ").append(name).append(": ").append(value).append(",\n");
}

std::string decimal(std::uint32_t value) {
  std::string s;
  append_number(s, value);
  return s;
}

}  // namespace

std::string board_info_debug(const zuv::msp::BoardInfo& info) {
  std::string out = "BoardInfo {\n";
  append_field(out, "board_identifier", debug_quoted(info.board_identifier()));
  append_field(out, "hardware_revision", decimal(info.hardware_revision()));
  append_field(out, "osd_support", decimal(info.osd_support()));
  append_field(out, "comm_capabilities", decimal(info.comm_capabilities()));
  append_field(out, "target_name_length", decimal(info.target_name_length()));
  append_field(out, "target_name", debug_quoted(info.target_name()));
  out.push_back('}');
  return out;
}

}  // namespace zuv::proto
