/*
 * Logger applies a parsed Filter. enabled does the cheap level and target check; write adds the
 * pattern check, stamps the line with the injected clock, strips escapes if needed and makes one
 * sink call.
 */
#include "core/logger.hpp"

#include "core/log_line.hpp"

#include <cerrno>
#include <mutex>
#include <unistd.h>
#include <utility>

namespace zuv::core::log {

Logger::Logger(Filter filter, bool colour, Sink sink, Clock clock)
    : filter_(std::move(filter)),
      max_level_(filter_.max_level()),
      colour_(colour),
      sink_(std::move(sink)),
      clock_(std::move(clock)) {}

bool Logger::enabled(Level level, std::string_view target) const {
    return passes(level, max_level_) && filter_.allows(level, target);
}

void Logger::write(Level level, std::string_view, std::string_view message) const {
    if (!filter_.matches(message)) return;
    auto line = format_line(level, clock_(), message);
    if (!colour_) line = strip_escapes(line);
    sink_(line);
}

void write_to_stderr(std::string_view line) {
    static std::mutex stderr_lock;
    std::lock_guard guard(stderr_lock);
    while (!line.empty()) {
        const auto n = ::write(STDERR_FILENO, line.data(), line.size());
        // Retries only on EINTR; any other failure, or a write of zero bytes, drops the rest of
        // the line.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        line.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace zuv::core::log
