#pragma once
// One logger: its filter, its colour choice, where its lines go and which clock stamps them.
// The process installs one (log.hpp); tests build their own with a sink and a fixed clock.

#include "core/log.hpp"
#include "core/log_filter.hpp"

#include <ctime>
#include <functional>
#include <string_view>

namespace zuv::core::log {

class Logger {
public:
    using Sink = std::function<void(std::string_view line)>;
    using Clock = std::function<std::tm()>;

    Logger(Filter filter, bool colour, Sink sink, Clock clock);

    LevelFilter max_level() const { return max_level_; }
    bool colour() const { return colour_; }
    bool enabled(Level level, std::string_view target) const;
    // Formats the record as one line and hands it to the sink whole, unless the message
    // pattern rejects it. Without colour every escape sequence is removed first.
    void write(Level level, std::string_view target, std::string_view message) const;

private:
    Filter filter_;
    LevelFilter max_level_;
    bool colour_;
    Sink sink_;
    Clock clock_;
};

// Writes one line to standard error in one piece; lines from different threads never interleave.
// A failed write loses that line only.
void write_to_stderr(std::string_view line);

}  // namespace zuv::core::log
