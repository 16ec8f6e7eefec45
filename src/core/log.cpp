#include "core/log.hpp"

#include <atomic>
#include <cstdio>
#include <string>

namespace zuv::core::log {
namespace {
// 0 = off: nothing is written until a logger is installed.
std::atomic<int> max_level{0};
std::atomic<bool> installed{false};
}  // namespace

bool enabled(Level level, std::string_view) { return static_cast<int>(level) <= max_level.load(std::memory_order_relaxed); }

void write(Level, std::string_view, std::string_view message) {
    std::string line(message);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void init_logger(std::string_view) {
    bool expected = false;
    if (!installed.compare_exchange_strong(expected, true)) return;
    max_level.store(static_cast<int>(Level::info));
}

}  // namespace zuv::core::log
