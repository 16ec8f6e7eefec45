// Hostile config.toml files: the load never crashes and its work stays linear in the file's size.
// A key nested deeper than any setting is refused as a syntax error of the file; a duplicate key
// is named without reading the file again per earlier line.

#include "config/loader.hpp"
#include "config/mapping.hpp"
#include "support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace zuv::config {
namespace {

using namespace std::chrono_literals;
using testing::field_text;

std::string repeated(std::string_view piece, std::size_t times, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) {
        if (i > 0) out += separator;
        out += piece;
    }
    return out;
}

std::expected<Config, std::string> load(std::string_view text) {
    return load_config_text(text, "config.toml TOML file", std::nullopt);
}

const std::size_t max_depth = key_depth(*Config::descriptor());

TEST(ConfigKeyDepth, TheDeepestSettingIsReachable) {
    // navigation.global.carrot.grid_resolution is one of the deepest settings.
    ASSERT_GE(max_depth, 4u);
    auto loaded = load("navigation.global.carrot.grid_resolution = 0.25\n");
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_EQ(field_text(*loaded, "navigation.global.carrot.grid_resolution"), "0.25");
}

TEST(ConfigKeyDepth, KeysDeeperThanAnySettingAreASyntaxError) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t line;
    };
    const std::string deep = repeated("a", 20000, ".");
    const std::string one_too_deep = repeated("extra", max_depth + 1, ".");
    const Case cases[] = {
        {"dotted key of 20000 segments", deep + " = 1\n", 1},
        {"table header of 20000 segments", "[msp]\nport = 1\n[" + deep + "]\n", 3},
        {"array of tables header", "[[" + deep + "]]\n", 1},
        {"key under a header", "[navigation.global]\n" + repeated("x", 20000, ".") + " = 1\n", 2},
        {"inline tables", "a = { b = { " + deep + " = 1 } }\n", 1},
        {"inline table in an array", "a = [ 1, 2 ]\nb = [ { " + deep + " = 1 } ]\n", 2},
        {"quoted segments", "\"a\"." + repeated("'b'", 20000, ".") + " = 1\n", 1},
        {"one level too deep", one_too_deep + " = 1\n", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto loaded = load(c.text);
        ASSERT_FALSE(loaded.has_value());
        EXPECT_TRUE(loaded.error().starts_with("TOML parse error at line " + std::to_string(c.line) + ", column "))
            << loaded.error().substr(0, 200);
        EXPECT_TRUE(loaded.error().ends_with(
            "\nkey nested deeper than " + std::to_string(max_depth) + " levels\n in config.toml TOML file"));
    }
    // One level less is an unknown table like any other: passed over.
    auto shallow = load(repeated("extra", max_depth, ".") + " = 1\n");
    EXPECT_TRUE(shallow.has_value()) << shallow.error();
}

TEST(ConfigKeyDepth, DepthIsCountedFromTheHeader) {
    const std::string header = fmt::format("[{}]\n", repeated("t", max_depth - 1, "."));
    EXPECT_TRUE(load(header + "k = 1\n").has_value());
    auto loaded = load(header + "k.k = 1\n");
    ASSERT_FALSE(loaded.has_value());
    EXPECT_TRUE(loaded.error().starts_with("TOML parse error at line 2, column 3\n")) << loaded.error();
}

// Thousands of header-like lines that are no headers (inside a multi-line string), then a key
// defined twice: the report names it and its table, and the load is quick at any size.
TEST(ConfigDuplicateKey, ManyHeaderLikeLinesBeforeIt) {
    struct Case {
        const char* name;
        std::function<std::string(const std::string& filler)> text;
        std::string message;
    };
    const Case cases[] = {
        {"in the document root", [](const std::string& f) { return "s = \"\"\"\n" + f + "\"\"\"\nk = 1\nk = 2\n"; },
         "duplicate key `k` in document root"},
        {"in a table", [](const std::string& f) { return "[msp]\ns = \"\"\"\n" + f + "\"\"\"\nport = 1\nport = 2\n"; },
         "duplicate key `port` in table `msp`"},
        {"in an inline table",
         [](const std::string& f) { return "[msp]\ns = '''\n" + f + "'''\ngrpc = { port = 1, port = 2 }\n"; },
         "duplicate key `port` in table `msp.grpc`"},
    };
    for (const auto& c : cases) {
        for (std::size_t lines : {100u, 16000u}) {  // 16000 header-like lines: 128 KB
            SCOPED_TRACE(::testing::Message() << c.name << ", " << lines << " lines");
            const std::string text = c.text(repeated("[h.h.h]", lines, "\n") + "\n");
            const auto started = std::chrono::steady_clock::now();
            auto loaded = load(text);
            const auto took = std::chrono::steady_clock::now() - started;
            ASSERT_FALSE(loaded.has_value());
            EXPECT_NE(loaded.error().find("\n" + c.message + "\n"), std::string::npos) << loaded.error();
            // Re-reading the text per earlier line took minutes here; a linear load takes milliseconds.
            EXPECT_LT(took, 10s);
        }
    }
}

}  // namespace
}  // namespace zuv::config
