#pragma once

#include <string>
#include <string_view>

#include "msp.pb.h"

namespace zuv::proto {

// The multi-line debug form of a BoardInfo that the MSP service logs at start-up: the record
// name and a brace, one indented "name: value," line per field in field-number order (defaults
// included), and a closing brace with no line feed after it.
std::string board_info_debug(const zuv::msp::BoardInfo& info);

// `text` as a double-quoted literal that never breaks its line: quote and backslash escaped,
// \t \r \n \0 for those controls, \u{hex} for other characters that do not print; everything
// else (single quotes, printable non-ASCII) unchanged. Bytes that are not valid UTF-8 show as
// U+FFFD, one per maximal invalid subsequence.
std::string debug_quoted(std::string_view text);

}  // namespace zuv::proto
