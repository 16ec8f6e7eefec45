#include "proto/board_info_debug.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <optional>

namespace zuv::proto {
namespace {

struct Range {
  char32_t first;
  char32_t last;
};

// Characters that print nothing visible or move the cursor: controls, format characters
// (zero-width and direction marks among them), line and paragraph separators, private use and
// noncharacters. Sorted, for the binary search below.
constexpr Range kNotPrintable[] = {
    {0x0000, 0x001F},  {0x007F, 0x009F},   {0x00AD, 0x00AD},   {0x0600, 0x0605},
    {0x061C, 0x061C},  {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x180E, 0x180E},
    {0x200B, 0x200F},  {0x2028, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
    {0xE000, 0xF8FF},  {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
    {0xFFFE, 0xFFFF},  {0x110BD, 0x110BD}, {0x1FFFE, 0x1FFFF}, {0x2FFFE, 0x2FFFF},
    {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xEFFFE, 0x10FFFF},
};

bool printable(char32_t c) {
  const auto* it = std::upper_bound(std::begin(kNotPrintable), std::end(kNotPrintable), c,
                                    [](char32_t v, const Range& r) { return v < r.first; });
  return it == std::begin(kNotPrintable) || c > std::prev(it)->last;
}

struct Decoded {
  std::optional<char32_t> code_point;  // empty: an invalid subsequence
  std::size_t length;                  // bytes consumed, at least 1
};

// One UTF-8 character from the front of `s` (not empty). An invalid sequence consumes its
// maximal prefix that could still have begun a valid character.
Decoded decode_one(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  std::size_t need = 0;
  char32_t cp = 0;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1, cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2, cp = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3, cp = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {std::nullopt, 1};
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (i >= s.size() || byte(i) < low || byte(i) > high) return {std::nullopt, i};
    cp = (cp << 6) | (byte(i) & 0x3F);
    low = 0x80, high = 0xBF;
  }
  return {cp, need + 1};
}

void append_number(std::string& out, std::uint64_t value, int base = 10) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, base);
  out.append(buf, end);
}

void append_field(std::string& out, std::string_view name, std::string_view value) {
  out.append("    ").append(name).append(": ").append(value).append(",\n");
}

std::string decimal(std::uint32_t value) {
  std::string s;
  append_number(s, value);
  return s;
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  while (!text.empty()) {
    const Decoded d = decode_one(text);
    const std::string_view raw = text.substr(0, d.length);
    text.remove_prefix(d.length);
    if (!d.code_point) {
      out.append("\xEF\xBF\xBD");  // U+FFFD
      continue;
    }
    switch (const char32_t c = *d.code_point) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\t': out.append("\\t"); break;
      case '\r': out.append("\\r"); break;
      case '\n': out.append("\\n"); break;
      case '\0': out.append("\\0"); break;
      default:
        if (printable(c)) {
          out.append(raw);
        } else {
          out.append("\\u{");
          append_number(out, c, 16);
          out.push_back('}');
        }
    }
  }
  out.push_back('"');
  return out;
}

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
