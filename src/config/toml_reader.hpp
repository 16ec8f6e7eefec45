#pragma once
// The TOML file's layer: a document parsed into the value tree. Syntax errors come back as the
// report users see:
//
//   TOML parse error at line 3, column 8
//     |
//   3 | port = 2
//     |        ^
//   duplicate key `port` in table `msp`
//
// (columns count characters, not bytes; the report ends with a line break).

#include "config/value.hpp"

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace zuv::config {

// Parses UTF-8 text. Tables become dictionaries, integers 64-bit integers, floats 64-bit floats;
// a date or time becomes a dictionary with one entry holding its text, so that no scalar field
// takes it. A key nested deeper than `max_depth` levels (table header segments and key segments,
// inline tables included) is a syntax error: nothing can use it, and each level costs the parser
// stack. The work is linear in the size of the text, error reports included.
std::expected<Value, std::string> parse_toml(std::string_view text, std::size_t max_depth);

}  // namespace zuv::config
