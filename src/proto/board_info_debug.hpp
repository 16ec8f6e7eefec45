#pragma once

#include <string>
#include <string_view>

#include "msp.pb.h"
#include "proto/debug_text.hpp"

namespace zuv::proto {

// The multi-line debug form of a BoardInfo that the MSP service logs at start-up: the record
// name and a brace, one indented "name: value," line per field in field-number order (defaults
// included), and a closing brace with no line feed after it.
std::string board_info_debug(const zuv::msp::BoardInfo& info);

}  // namespace zuv::proto
