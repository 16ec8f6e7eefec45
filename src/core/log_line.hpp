#pragma once
// How one record looks on standard error, and whether it is coloured.

#include "core/log.hpp"

#include <ctime>
#include <functional>
#include <string>
#include <string_view>

namespace zuv::core::log {

// Reads one environment variable; null when it is not set.
using EnvLookup = std::function<const char*(const char*)>;

// Decided once, at set-up, from NO_COLOR, CLICOLOR_FORCE, CLICOLOR, TERM and CI and from whether
// the output descriptor is a terminal.
bool decide_colour(const EnvLookup& env, int fd);

// "[HH:MM:SS] LEVEL    message\n" with the time dim cyan and the padded level in its colour.
std::string format_line(Level level, const std::tm& local_time, std::string_view message);

// Removes every terminal escape sequence (CSI, OSC, and two-byte ESC sequences).
std::string strip_escapes(std::string_view line);

// The local wall-clock time now.
std::tm local_now();

}  // namespace zuv::core::log
