/*
 * Holds the one process-wide logger behind two atomics. init_logger parses the level text, reports
 * bad parts, and installs a Logger once under the mutex. enabled first compares against the cached
 * maximum level with a relaxed load, so before installation every record is refused before it is
 * formatted. write forwards only to an installed logger.
 */
#include "core/log.hpp"

#include "core/log_filter.hpp"
#include "core/log_line.hpp"
#include "core/logger.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <unistd.h>

namespace zuv::core::log {
namespace {

// Off until a logger is installed, so records are dropped before anything is formatted.
std::atomic<int> max_level{static_cast<int>(LevelFilter::off)};
// Installed once and kept for the life of the process.
std::atomic<const Logger*> process_logger{nullptr};
std::mutex install_lock;

}  // namespace

bool enabled(Level level, std::string_view target) {
    if (static_cast<int>(level) > max_level.load(std::memory_order_relaxed)) return false;
    const auto* logger = process_logger.load(std::memory_order_acquire);
    return logger != nullptr && logger->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
    if (const auto* logger = process_logger.load(std::memory_order_acquire)) logger->write(level, target, message);
}

void init_logger(std::string_view log_level) {
    auto parsed = parse_filter(filter_text(log_level));
    for (const auto& e : parsed.errors) write_to_stderr(fmt::format("warning: {}, ignoring it\n", e));

    std::lock_guard guard(install_lock);
    // A later caller finds a logger already set and returns here, so only the first call's filter
    // takes effect; its warnings were still written above.
    if (process_logger.load(std::memory_order_acquire) != nullptr) return;
    const bool colour = decide_colour([](const char* name) { return std::getenv(name); }, STDERR_FILENO);
    const auto* logger = new Logger(std::move(parsed.filter), colour, write_to_stderr, local_now);
    // The logger is published before max_level is raised, and enabled still checks for null, so a
    // reader never reaches a half-built logger.
    process_logger.store(logger, std::memory_order_release);
    max_level.store(static_cast<int>(logger->max_level()), std::memory_order_relaxed);
}

bool installed() { return process_logger.load(std::memory_order_acquire) != nullptr; }

}  // namespace zuv::core::log
