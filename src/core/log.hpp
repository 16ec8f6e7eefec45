#pragma once
// The process logger: levelled records with a target (the emitting module's path, which filters
// match), written as one line each on standard error. Until `init_logger` runs, records are dropped.

#include <fmt/format.h>

#include <string_view>
#include <utility>

namespace zuv::core::log {

enum class Level : int { error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

// Targets of the transport internals. Whatever the configured level, they are held at warn, so
// per-frame and per-request chatter of these layers never floods the log. Anything logging under
// a target that begins with one of these names is held with it.
inline constexpr std::string_view http2_target = "zuv_h2";
inline constexpr std::string_view http_target = "zuv_http";
inline constexpr std::string_view middleware_target = "zuv_middleware";

// Cheap check done before a message is formatted.
bool enabled(Level level, std::string_view target);
// Writes one record that has passed `enabled` (the message pattern, if any, is applied here).
void write(Level level, std::string_view target, std::string_view message);

template <typename... Args>
void emit(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (!enabled(level, target)) return;
    write(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... a) { emit(Level::error, target, f, std::forward<Args>(a)...); }
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... a) { emit(Level::warn, target, f, std::forward<Args>(a)...); }
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... a) { emit(Level::info, target, f, std::forward<Args>(a)...); }
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... a) { emit(Level::debug, target, f, std::forward<Args>(a)...); }
template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... a) { emit(Level::trace, target, f, std::forward<Args>(a)...); }

// Builds the process logger from the configuration's log level (the `log_level` text of the
// logger section) and installs it. Bad parts of the level text are reported on standard error as
// "warning: ..., ignoring it" and left out. The first call in a process installs its logger; later
// calls still report their warnings but change nothing. Safe to call from several threads.
void init_logger(std::string_view log_level);

// Whether a logger has been installed in this process.
bool installed();

}  // namespace zuv::core::log
