/*
 * Tests the log filter grammar. filter_text appends fixed directives that hold the transport
 * targets at warn. parse_filter splits the text on commas into target=level directives, with an
 * optional '/' followed by a message regex, and returns a LevelFilter together with the errors it
 * reported. Each row of filter_cases gives a configured text, its expected errors, its expected
 * max level, and probes that ask allows whether a record at that level and target would be
 * written. Separate tests cover the order of directives, the pattern that follows one slash, and
 * the handling of a bad regex.
 */
#include "core/log_filter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using zuv::core::log::filter_text;
using zuv::core::log::Level;
using zuv::core::log::LevelFilter;
using zuv::core::log::parse_filter;

// One question put to allows: would a record at this level from this target be written?
struct Probe {
    Level level;
    const char* target;
    bool written;
};

struct FilterCase {
    const char* log_level;  // the configured text; the fixed transport directives are appended
    std::vector<std::string> errors;
    // The most verbose level any directive lets through. For "zuv_api_msp=info,
    // zuv_api_msp=error", the later error replaces info and the fixed directives allow warn, so
    // the result is warn.
    LevelFilter max_level;
    std::vector<Probe> probes;
};

// Stands for a record from the system's own code. No fixed directive covers it, so only the
// configured text decides its level.
constexpr const char* own = "zuv_api_msp::daemon";
// Each of these three targets is caught by its fixed directive only as a prefix: zuv_h2 covers
// "zuv_h2::session".
constexpr const char* h2 = "zuv_h2::session";
constexpr const char* http = "zuv_http";
constexpr const char* middleware = "zuv_middleware::trace";

// The exact suffix filter_text adds, starting with the comma that separates it from the configured
// text.
const std::string fixed = ",zuv_h2=warn,zuv_http=warn,zuv_middleware=warn";

// Targets match by plain string prefix, not by path segment. That is why "ERR" lets "ERRATA"
// through at trace, and why "zuv_api_msp " with its trailing space matches "zuv_api_msp ::x" but
// not "zuv_api_msp::daemon".
const FilterCase filter_cases[] = {
    {"info", {}, LevelFilter::info,
     {{Level::error, own, true}, {Level::warn, own, true}, {Level::info, own, true}, {Level::debug, own, false},
      {Level::trace, own, false}, {Level::warn, h2, true}, {Level::info, h2, false}, {Level::error, http, true},
      {Level::info, http, false}, {Level::warn, middleware, true}, {Level::info, middleware, false}}},
    // Level names in any letter case.
    {"DEBUG", {}, LevelFilter::debug, {{Level::debug, own, true}, {Level::trace, own, false}}},
    {"dEbUg", {}, LevelFilter::debug, {{Level::debug, own, true}, {Level::trace, own, false}}},
    {"Trace", {}, LevelFilter::trace, {{Level::trace, own, true}, {Level::debug, h2, false}}},
    // "warning" is the warn level, whatever its case; it prints no warning.
    {"WARNING", {}, LevelFilter::warn, {{Level::warn, own, true}, {Level::info, own, false}, {Level::error, own, true}}},
    {"warning", {}, LevelFilter::warn, {{Level::warn, own, true}, {Level::info, own, false}}},
    // Only the fixed directives: none of the system's own records pass.
    {"", {}, LevelFilter::warn, {{Level::error, own, false}, {Level::warn, h2, true}, {Level::info, h2, false}}},
    {"off", {}, LevelFilter::warn, {{Level::error, own, false}, {Level::error, h2, true}}},
    // Not level names: bare targets at trace.
    {"ERR", {}, LevelFilter::trace, {{Level::error, own, false}, {Level::trace, "ERRATA", true}}},
    {"zuv_api_msp", {}, LevelFilter::trace,
     {{Level::trace, own, true}, {Level::error, "zuv_api_dxl", false}, {Level::trace, h2, false}}},
    {"zuv_api_msp=", {}, LevelFilter::trace, {{Level::trace, own, true}, {Level::error, "zuv_api_gpio", false}}},
    {"zuv_api_msp = ", {}, LevelFilter::trace, {{Level::trace, "zuv_api_msp ::x", true}, {Level::error, own, false}}},
    // The longest matching target decides; a later directive for the same target replaces it.
    {"info,zuv_api_msp::daemon=off", {}, LevelFilter::info,
     {{Level::error, own, false}, {Level::info, "zuv_api_msp::codec", true}, {Level::debug, "zuv_api_msp::codec", false}}},
    {"info,debug", {}, LevelFilter::debug, {{Level::debug, own, true}, {Level::trace, own, false}}},
    {"zuv_api_msp=info, zuv_api_msp=error", {}, LevelFilter::warn, {{Level::error, own, true}, {Level::warn, own, false}}},
    // The fixed directives come later and win over the configured ones.
    {"trace,zuv_h2=trace", {}, LevelFilter::trace, {{Level::trace, own, true}, {Level::info, h2, false}}},
    // Bad parts are reported and left out; the rest applies.
    {"a=b=c,info", {"invalid logging spec 'a=b=c'"}, LevelFilter::info,
     {{Level::info, own, true}, {Level::debug, "a", false}}},
    {"x=loud,debug", {"invalid logging spec 'loud'"}, LevelFilter::debug,
     {{Level::debug, own, true}, {Level::trace, "x", false}}},
    {" , debug ,, zuv_api_dxl = LOUD ", {"invalid logging spec 'LOUD'"}, LevelFilter::debug, {{Level::debug, own, true}}},
    // Two '/': nothing of the text applies, every target is held at error.
    {"info/a/b", {"invalid logging spec 'info/a/b" + fixed + "' (too many '/'s)"}, LevelFilter::error,
     {{Level::error, own, true}, {Level::warn, own, false}, {Level::warn, h2, false}}},
};

TEST(LogFilter, GrammarTable) {
    for (const auto& c : filter_cases) {
        SCOPED_TRACE(std::string("log_level=\"") + c.log_level + "\"");
        // Parses the text that filter_text builds, so the fixed directives are always part of what
        // is tested.
        const auto parsed = parse_filter(filter_text(c.log_level));
        EXPECT_EQ(parsed.errors, c.errors);
        EXPECT_EQ(parsed.filter.max_level(), c.max_level);
        // None of these rows leaves a message pattern. The only row with slashes has two of them
        // and is rejected as a whole.
        EXPECT_FALSE(parsed.filter.has_pattern());
        for (const auto& p : c.probes) {
            SCOPED_TRACE(std::string("target=") + p.target + " level=" + std::to_string(static_cast<int>(p.level)));
            EXPECT_EQ(parsed.filter.allows(p.level, p.target), p.written);
        }
    }
}

TEST(LogFilter, FixedDirectivesFollowTheConfiguredText) {
    // The configured text goes through unchanged, letter case included, with the fixed suffix
    // appended after it.
    EXPECT_EQ(filter_text("info"), "info" + fixed);
    EXPECT_EQ(filter_text("WARNING"), "WARNING" + fixed);
}

TEST(LogFilter, DirectivesAreOrderedByTargetLength) {
    // The general directive "warn" has no target.
    const auto parsed = parse_filter("zuv_api_msp::daemon=debug,zuv=info,warn,zuv_api=error");
    std::vector<std::string> order;
    // "<all>" labels the directive that has no target.
    for (const auto& d : parsed.filter.directives()) order.push_back(d.target.value_or("<all>"));
    // The order is shortest target first, with the target-less directive ahead of all others,
    // whatever order the text listed them in.
    EXPECT_EQ(order, (std::vector<std::string>{"<all>", "zuv", "zuv_api", "zuv_api_msp::daemon"}));
}

TEST(LogFilter, OneSlashMakesTheRestAMessagePattern) {
    // The fixed directives after the slash become part of the pattern.
    const auto parsed = parse_filter(filter_text("info/conn"));
    ASSERT_TRUE(parsed.errors.empty());
    ASSERT_TRUE(parsed.filter.has_pattern());
    EXPECT_TRUE(parsed.filter.allows(Level::info, own));
    // The fixed directives were swallowed by the pattern, so nothing holds zuv_h2 at warn any
    // more.
    EXPECT_TRUE(parsed.filter.allows(Level::info, h2));  // no directive for it any more
    // "connected" contains "conn" but not the suffix that follows it in the pattern, so it fails.
    EXPECT_FALSE(parsed.filter.matches("connected"));
    EXPECT_TRUE(parsed.filter.matches("x conn" + fixed + " y"));

    const auto plain = parse_filter("debug/conn(ected|ecting)$");
    // The pattern is searched for anywhere in the message, not matched against the whole of it:
    // "MSP reconnected" passes because "$" only anchors the end, and "connected twice" fails
    // because it does not end that way.
    EXPECT_TRUE(plain.filter.matches("MSP reconnected"));
    EXPECT_FALSE(plain.filter.matches("connected twice"));
}

TEST(LogFilter, BadPatternIsReportedAndDropped) {
    // The parenthesis is never closed, so the regex cannot compile.
    const auto parsed = parse_filter("info/(unclosed");
    ASSERT_EQ(parsed.errors.size(), 1u);
    EXPECT_TRUE(parsed.errors[0].starts_with("invalid regex filter - ")) << parsed.errors[0];
    // A bad regex is reported and then dropped, so every message matches while the level directive
    // before the slash still applies.
    EXPECT_FALSE(parsed.filter.has_pattern());
    EXPECT_TRUE(parsed.filter.matches("anything"));
    EXPECT_TRUE(parsed.filter.allows(Level::info, own));
}

}  // namespace
