/*
 * Parses filter text into directives and an optional regex, then answers per record whether it
 * passes. parse_filter splits at '/', then ',' and '=', collecting one error text per rejected
 * part. The Filter constructor sorts directives by target length, so allows can walk backwards
 * from the longest target and stop at the first prefix match.
 */
#include "core/log_filter.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <regex>
#include <utility>

namespace zuv::core::log {

struct MessagePattern {
    std::regex regex;
};

namespace {

constexpr std::string_view whitespace = " \t\n\r\f\v";

std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(whitespace);
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(whitespace);
    return s.substr(first, last - first + 1);
}

// Always returns at least one piece: "" gives one empty piece, and "a,,b" gives "a", "" and "b".
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> pieces;
    for (;;) {
        const auto at = s.find(sep);
        pieces.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return pieces;
        s.remove_prefix(at + 1);
    }
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// "warning" is what the configuration's own description of the level offers, so it means warn.
constexpr std::array<std::pair<std::string_view, LevelFilter>, 7> level_names{{
    {"off", LevelFilter::off},
    {"error", LevelFilter::error},
    {"warn", LevelFilter::warn},
    {"warning", LevelFilter::warn},
    {"info", LevelFilter::info},
    {"debug", LevelFilter::debug},
    {"trace", LevelFilter::trace},
}};

std::optional<LevelFilter> level_named(std::string_view text) {
    for (const auto& [name, level] : level_names)
        if (equals_ignoring_case(text, name)) return level;
    return std::nullopt;
}

// A repeated target, or a repeated untargeted level, keeps the earlier position and takes the
// later level: "a=info,a=debug" leaves one directive for a, at debug.
void add(std::vector<Directive>& directives, Directive d) {
    for (auto& existing : directives) {
        if (existing.target == d.target) {
            existing.level = d.level;
            return;
        }
    }
    directives.push_back(std::move(d));
}

// Untargeted directives count as length 0, so they sort first and are consulted last.
std::size_t target_length(const Directive& d) { return d.target ? d.target->size() : 0; }

}  // namespace

Filter::Filter(std::vector<Directive> directives, std::shared_ptr<const MessagePattern> pattern)
    : directives_(std::move(directives)), pattern_(std::move(pattern)) {
    // Empty after the too-many-'/' rejection, or when every part was empty or rejected.
    if (directives_.empty()) directives_.push_back({std::nullopt, LevelFilter::error});
    std::stable_sort(directives_.begin(), directives_.end(),
                     [](const Directive& a, const Directive& b) { return target_length(a) < target_length(b); });
}

LevelFilter Filter::max_level() const {
    LevelFilter most = LevelFilter::off;
    for (const auto& d : directives_) most = std::max(most, d.level);
    return most;
}

bool Filter::allows(Level level, std::string_view target) const {
    for (auto it = directives_.rbegin(); it != directives_.rend(); ++it) {
        // The longest target is tried first. With "info,zuv_h2=warn", a debug record from
        // "zuv_h2::conn" is refused by zuv_h2, while one from "app" falls through to the
        // untargeted info. The match is a plain text prefix.
        if (!it->target || target.starts_with(*it->target)) return passes(level, it->level);
    }
    return false;
}

bool Filter::matches(std::string_view message) const {
    return !pattern_ || std::regex_search(message.begin(), message.end(), pattern_->regex);
}

ParsedFilter parse_filter(std::string_view text) {
    std::vector<Directive> directives;
    std::shared_ptr<const MessagePattern> pattern;
    std::vector<std::string> errors;

    // Any second '/' rejects the whole text, so the pattern itself cannot contain one.
    const auto halves = split(text, '/');
    if (halves.size() > 2) {
        errors.push_back(fmt::format("invalid logging spec '{}' (too many '/'s)", text));
        return {Filter({}, nullptr), std::move(errors)};
    }
    for (const auto raw : split(halves[0], ',')) {
        const auto part = trim(raw);
        if (part.empty()) continue;
        const auto pieces = split(part, '=');
        // A lone word is a level if it names one; otherwise it is a target at trace. So "warning"
        // sets the default level, while "warnings" enables trace for that target.
        if (pieces.size() == 1) {
            if (const auto level = level_named(part))
                add(directives, {std::nullopt, *level});
            else
                add(directives, {std::string(part), LevelFilter::trace});
        } else if (pieces.size() == 2) {
            const auto level_text = trim(pieces[1]);
            if (level_text.empty()) {
                add(directives, {std::string(pieces[0]), LevelFilter::trace});
            } else if (const auto level = level_named(level_text)) {
                add(directives, {std::string(pieces[0]), *level});
            } else {
                // Only the level text is quoted: "a=loud" yields "invalid logging spec 'loud'" and
                // nothing for a.
                errors.push_back(fmt::format("invalid logging spec '{}'", level_text));
            }
        } else {
            errors.push_back(fmt::format("invalid logging spec '{}'", part));
        }
    }
    if (halves.size() == 2) {
        try {
            pattern = std::make_shared<const MessagePattern>(MessagePattern{std::regex(std::string(halves[1]), std::regex::ECMAScript)});
        } catch (const std::regex_error& e) {
            // A bad pattern is reported and left out, so no message is filtered by pattern.
            errors.push_back(fmt::format("invalid regex filter - {}", e.what()));
        }
    }
    return {Filter(std::move(directives), std::move(pattern)), std::move(errors)};
}

std::string filter_text(std::string_view log_level) {
    // The held targets come last, so add lets them override whatever level the configured text
    // gave those targets. For example, "debug" becomes
    // "debug,zuv_h2=warn,zuv_http=warn,zuv_middleware=warn".
    return fmt::format("{},{}", log_level,
                       fmt::format("{}=warn,{}=warn,{}=warn", http2_target, http_target, middleware_target));
}

}  // namespace zuv::core::log
