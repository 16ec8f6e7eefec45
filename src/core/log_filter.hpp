#pragma once
// Which records are written: directives per target prefix, plus an optional message pattern.
//
// Text grammar: "directives[/pattern]". Directives are comma separated, each "level",
// "target", "target=" or "target=level"; level names are off, error, warn (also "warning"),
// info, debug and trace in any letter case. A bare target means trace for it. A later directive
// for the same target replaces the level of the earlier one. Bad parts are reported and skipped.

#include "core/log.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zuv::core::log {

// A level filter: off passes nothing, otherwise a record passes when it is at least as severe.
enum class LevelFilter : int { off = 0, error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

inline bool passes(Level level, LevelFilter filter) { return static_cast<int>(level) <= static_cast<int>(filter); }

struct Directive {
    std::optional<std::string> target;  // none: applies to every target
    LevelFilter level;
    bool operator==(const Directive&) const = default;
};

// A compiled message pattern (kept out of this header: <regex> is heavy).
struct MessagePattern;

class Filter {
public:
    // Finishes a parsed filter: with no directive at all, everything is held at error; directives
    // are then ordered by target length (shortest first, parse order among equals).
    Filter(std::vector<Directive> directives, std::shared_ptr<const MessagePattern> pattern);

    // Directives sorted by target length, shortest first; never empty.
    const std::vector<Directive>& directives() const { return directives_; }
    bool has_pattern() const { return pattern_ != nullptr; }
    // The least severe level any directive lets through: records beyond it never pass.
    LevelFilter max_level() const;
    // The most specific directive matching the target decides.
    bool allows(Level level, std::string_view target) const;
    // With a message pattern, only messages in which it matches somewhere pass.
    bool matches(std::string_view message) const;

private:
    std::vector<Directive> directives_;
    std::shared_ptr<const MessagePattern> pattern_;
};

struct ParsedFilter {
    Filter filter;
    // One text per rejected part, e.g. "invalid logging spec 'loud'", in the order found.
    std::vector<std::string> errors;
};

ParsedFilter parse_filter(std::string_view text);

// The filter text for a configured log level: the level text as given, then the transport
// targets held at warn.
std::string filter_text(std::string_view log_level);

}  // namespace zuv::core::log
