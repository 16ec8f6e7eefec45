#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zuv::proto {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::string_view s);

struct Utf8Char {
    std::optional<char32_t> code_point;  // empty: an invalid subsequence
    std::size_t length;                  // bytes consumed, at least 1
};

// One UTF-8 character from the front of `s` (not empty). An invalid sequence consumes its
// maximal prefix that could still have begun a valid character.
Utf8Char decode_utf8_char(std::string_view s);

// Appends the UTF-8 encoding of the code point `c` (at most U+10FFFF).
void append_utf8(std::string& out, char32_t c);

}  // namespace zuv::proto
