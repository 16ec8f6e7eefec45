/*
 * Turns one record into a terminal line and decides whether colour is kept. format_line always
 * builds the coloured form. When colour is off, the caller passes the line through strip_escapes,
 * so one formatter serves both cases, and escape sequences inside the message are removed as well.
 */
#include "core/log_line.hpp"

#include <array>
#include <cstring>
#include <fmt/format.h>
#include <unistd.h>

namespace zuv::core::log {
namespace {

bool set_and_not_empty(const char* value) { return value != nullptr && *value != '\0'; }
bool equals(const char* value, const char* text) { return value != nullptr && std::strcmp(value, text) == 0; }

struct LevelStyle {
    std::string_view name;
    std::string_view before;
    std::string_view after;
};

// Indexed by Level - 1.
constexpr std::array<LevelStyle, 5> level_styles{{
    {"ERROR", "\x1b[1m\x1b[31m", "\x1b[39m\x1b[0m"},
    {"WARN", "\x1b[33m", "\x1b[39m"},
    {"INFO", "\x1b[34m", "\x1b[39m"},
    {"DEBUG", "\x1b[32m", "\x1b[39m"},
    {"TRACE", "\x1b[90m", "\x1b[39m"},
}};

constexpr char esc = '\x1b';
constexpr char bel = '\x07';

}  // namespace

// The order sets precedence. NO_COLOR beats CLICOLOR_FORCE, which beats CLICOLOR=0 and the
// terminal check. A dumb terminal keeps colour only when CLICOLOR or CI is set, whatever the
// value.
bool decide_colour(const EnvLookup& env, int fd) {
    if (set_and_not_empty(env("NO_COLOR"))) return false;
    if (set_and_not_empty(env("CLICOLOR_FORCE"))) return true;
    if (equals(env("CLICOLOR"), "0")) return false;
    if (::isatty(fd) != 1) return false;
    if (equals(env("TERM"), "dumb")) return env("CLICOLOR") != nullptr || env("CI") != nullptr;
    return true;
}

std::string format_line(Level level, const std::tm& local_time, std::string_view message) {
    // Level's enumerators run from 1 to 5, so error takes entry 0 and trace takes entry 4.
    const auto& style = level_styles[static_cast<std::size_t>(level) - 1];
    char clock[16];
    // strftime returns 0 if the text does not fit; "%H:%M:%S" needs 8 characters, within the
    // 16-byte buffer.
    const auto clock_len = std::strftime(clock, sizeof clock, "%H:%M:%S", &local_time);
    const auto time = fmt::format("\x1b[2m\x1b[36m[{}]\x1b[39m\x1b[0m", std::string_view(clock, clock_len));
    // The name is padded to 8 inside the colour codes, so "INFO" gains four spaces and messages
    // line up once the escapes are removed.
    const auto padded = fmt::format("{}{:<8}{}", style.before, style.name, style.after);
    return fmt::format("{} {} {}\n", time, padded, message);
}

std::string strip_escapes(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    std::size_t i = 0;
    while (i < line.size()) {
        if (line[i] != esc) {
            out.push_back(line[i++]);
            continue;
        }
        ++i;  // ESC
        if (i >= line.size()) break;
        const char kind = line[i++];
        if (kind == '[') {
            // CSI: parameter and intermediate bytes up to one final byte in @..~.
            while (i < line.size() && !(line[i] >= '@' && line[i] <= '~')) ++i;
            // Consumes the final byte, such as the 'm' of a colour sequence; an unterminated
            // sequence swallows the rest of the line.
            if (i < line.size()) ++i;
        } else if (kind == ']' || kind == 'P' || kind == '_' || kind == '^' || kind == 'X') {
            // String sequences end at BEL or at ESC backslash.
            while (i < line.size()) {
                if (line[i] == bel) { ++i; break; }
                if (line[i] == esc && i + 1 < line.size() && line[i + 1] == '\\') { i += 2; break; }
                ++i;
            }
        } else if (kind >= ' ' && kind <= '/') {
            // ESC with intermediate bytes, ended by one final byte.
            while (i < line.size() && line[i] >= ' ' && line[i] <= '/') ++i;
            if (i < line.size()) ++i;
        }
        // Any other byte after ESC is a two-byte sequence and is already consumed.
    }
    return out;
}

std::tm local_now() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    return local;
}

}  // namespace zuv::core::log
