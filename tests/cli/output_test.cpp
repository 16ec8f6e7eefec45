// What `config list` and `config info FIELD` print, byte for byte, colours included.
#include "cli/colour.hpp"
#include "cli/info.hpp"
#include "cli/list.hpp"
#include "golden.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using zuv::cli::Colour;
using zuv::cli::TreeNode;

// Builds the field tree from the schema compiled into the program once, on first use, and every
// test here then shares it. If the build fails, a test failure is recorded and an empty root is
// returned, so the tests that follow fail on their comparisons instead of crashing on a missing
// value.
const TreeNode& embedded() {
    static const TreeNode tree = [] {
        auto t = zuv::cli::config_tree();
        EXPECT_TRUE(t.has_value());
        return t ? *t : TreeNode{};
    }();
    return tree;
}

// Turns a failed result into one line prefixed with "error: ". One EXPECT_EQ can then check either
// the printed text or the error message of a lookup.
std::string info(std::string_view field) {
    auto out = zuv::cli::info_text(embedded(), field);
    return out ? *out : "error: " + out.error().display();
}

// Each style wraps the text between an opening and a closing sequence. The bold styles nest the
// colour pair inside the bold pair, and dim uses the general reset as its closing sequence.
TEST(Colour, OpeningAndClosingBytes) {
    const std::pair<Colour, const char*> rows[] = {
        {Colour::cyan, "\x1b[36mx\x1b[39m"},
        {Colour::green, "\x1b[32mx\x1b[39m"},
        {Colour::magenta, "\x1b[35mx\x1b[39m"},
        {Colour::red, "\x1b[31mx\x1b[39m"},
        {Colour::bold_red, "\x1b[1m\x1b[31mx\x1b[39m\x1b[0m"},
        {Colour::bold_green, "\x1b[1m\x1b[32mx\x1b[39m\x1b[0m"},
        {Colour::bold_cyan, "\x1b[1m\x1b[36mx\x1b[39m\x1b[0m"},
        {Colour::dim, "\x1b[2mx\x1b[0m"},
    };
    for (const auto& [style, expected] : rows) {
        std::string out;
        zuv::cli::colour(out, style, "x");
        EXPECT_EQ(out, expected);
    }
    // An empty text still gets both sequences, with nothing between them.
    std::string empty;
    zuv::cli::colour(empty, Colour::dim, "");
    EXPECT_EQ(empty, "\x1b[2m\x1b[0m");
}

// The tree prints one line per node, each ending in a newline. That gives 116 lines: the root plus
// the 115 fields counted in the schema tree tests.
TEST(ConfigList, EmbeddedSchema) {
    const auto text = zuv::cli::list_text(embedded());
    EXPECT_EQ(text, golden("config_list.txt"));
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 116);
}

// The root always prints as lower-case "config", whatever its name. A child that is not last gets
// "├──" and a last child gets "└──". Below a non-last child the rows are indented with "│  ", and
// below a last child with three blanks. For example, n is the last child of m, and m is not last,
// so n's child a gets "│     ".
TEST(ConfigList, ShapesOfSmallTrees) {
    const TreeNode leaf{"a", "Int32", "", {}};
    const TreeNode hidden_only{"h", "message", "", {}};  // a message whose fields were all hidden
    struct Row {
        const char* what;
        TreeNode root;
        const char* expected;
    };
    const Row rows[] = {
        {"no children", {"Config", "message", "", {}}, "\x1b[36mconfig\x1b[39m\n"},
        {"last child indents with blanks",
         {"Config", "message", "", {{"m", "message", "", {leaf, {"n", "message", "", {leaf}}}}, hidden_only}},
         "\x1b[36mconfig\x1b[39m\n"
         "├──\x1b[36mm\x1b[39m\n"
         "│  ├──\x1b[36ma\x1b[39m\n"
         "│  └──\x1b[36mn\x1b[39m\n"
         "│     └──\x1b[36ma\x1b[39m\n"
         "└──\x1b[36mh\x1b[39m\n"},
    };
    // Streaming row.what names the failing shape in the assertion message.
    for (const auto& row : rows) EXPECT_EQ(zuv::cli::list_text(row.root), row.expected) << row.what;
}

// Each field's full output is compared with the file info_<field>.txt. The cases cover leaves,
// whole messages, a repeated message field and the top-level sections.
TEST(ConfigInfo, Golden) {
    const char* fields[] = {
        "msp.port", "msp.serial_port", "navigation.global.planner", "navigation.global",
        "navigation.global.carrot.grid_resolution", "navigation.global.smooth_path", "vision.blob.color",
        "project", "msp", "gpio.port",
    };
    for (const auto* field : fields) EXPECT_EQ(info(field), golden(std::string("info_") + field + ".txt")) << field;
}

TEST(ConfigInfo, NamesThatAreNotInTheTreeWarnAndSucceed) {
    const auto warning = golden("info_warning.txt");
    // The warning text is pinned here, so the loop below compares against known bytes. An empty or
    // missing golden file would otherwise let empty output pass.
    ASSERT_EQ(warning,
              "\n\n\x1b[1m\x1b[31m[Внимание!]\x1b[39m\x1b[0m\n"
              "\x1b[31mВыбранное поле отсутствует в списке конфигураций.\x1b[39m \x1b[31mУбедитесь в правильности "
              "написания поля.\x1b[39m\n\n");
    // None of these match a node: the empty name, a wrong case, stray or doubled dots, hidden grpc
    // members, a path going below a leaf, a misspelling and an invalid byte. Each one yields the
    // same warning as a successful result, not an error.
    for (const auto* field : {"", "MSP", "msp.", ".msp", "msp.grpc", "msp.grpc.host", "navigation.grpc", "msp..port",
                              "vision.blob.colour", "msp.port.x", "msp\xff"})
        EXPECT_EQ(info(field), warning) << field;
}

// Going below a repeated message field, such as one element's name, returns an error and no text.
TEST(ConfigInfo, PathBelowARepeatedFieldFailsWithoutOutput) {
    EXPECT_EQ(info("vision.blob.color.name"), "error: невозможно получить сегмент по индексу");
    EXPECT_EQ(info("vision.blob.color.upper"), "error: невозможно получить сегмент по индексу");
}

// 32-bit defaults show their exact 64-bit widening; whole numbers keep ".0".
TEST(ConfigInfo, FloatDefaultsWidened) {
    // Each expected value is the float default widened to double and printed in full. A whole
    // number such as 3 keeps ".0".
    const std::pair<const char*, const char*> rows[] = {
        {"navigation.global.carrot.grid_resolution", "0.10000000149011612"},
        {"navigation.global.carrot.safety_margin", "0.4000000059604645"},
        {"navigation.global.carrot.vertical_clearance", "0.30000001192092896"},
        {"navigation.global.carrot.direct_threshold", "0.5"},
        {"navigation.local.max_velocity", "3.0"},
        {"navigation.local.min_velocity", "-3.0"},
    };
    for (const auto& [field, value] : rows) {
        // The printed name is the last path segment. For example, "navigation.local.max_velocity"
        // gives "max_velocity".
        const std::string name = std::string(field).substr(std::string(field).rfind('.') + 1);
        // The type is dim, the name cyan and the value magenta. A find on this single line avoids
        // depending on the rest of the output.
        const auto line = "\x1b[2mfloat\x1b[0m \x1b[36m" + name + "\x1b[39m = \x1b[35m" + value + "\x1b[39m\n";
        EXPECT_NE(info(field).find(line), std::string::npos) << field << "\n" << info(field);
    }
}

TEST(ConfigInfo, SyntheticDefaultsAndTomlHeader) {
    using zuv::config::JsonValue;
    // A leaf whose key repeats in the path leaves that segment out of the header; a childless
    // message gets the TOML view with its compact JSON default.
    const TreeNode tree{"Config", "message", "", {
        {"a", "message", "", {{"a", "Bool", "d", {}}, {"empty", "message", "", {}}}},
    }};
    // The defaults give the childless message "empty" an object value, {"k":1}. That value is what
    // its TOML view prints in compact form.
    JsonValue::Object inner{{"a", JsonValue(false)}, {"empty", JsonValue(JsonValue::Object{{"k", JsonValue(std::uint64_t{1})}})}};
    const JsonValue defaults(JsonValue::Object{{"a", JsonValue(std::move(inner))}});

    // For "a.a", the segment that repeats the leaf's key is dropped, so the header is the bare
    // "[]" followed by "a = false".
    auto out = zuv::cli::info_text(tree, defaults, "a.a");
    ASSERT_TRUE(out);
    EXPECT_NE(out->find("\x1b[35m[\x1b[39m\x1b[35m]\x1b[39m\n\x1b[36ma\x1b[39m = \x1b[35mfalse\x1b[39m\n\n"), std::string::npos) << *out;

    // A childless message gets the full layout: an empty description, the notice that message
    // fields have no single default, and a TOML section headed by its parent with the compact JSON
    // value.
    out = zuv::cli::info_text(tree, defaults, "a.empty");
    ASSERT_TRUE(out);
    EXPECT_EQ(*out,
              "\n\x1b[1m\x1b[32mОписание:\x1b[39m\x1b[0m\n\n\n"
              "\x1b[1m\x1b[32mЗначение по умолчанию: \x1b[39m\x1b[0m\n"
              "Отсутствует... Выбрано поле сообщения. Пожалуйста, обратитесь к информации отдельных полей\n"
              "\n\x1b[1m\x1b[32mTOML:\x1b[39m\x1b[0m\n\n"
              "\x1b[35m[\x1b[39m\x1b[36ma\x1b[39m\x1b[35m]\x1b[39m\n"
              "\x1b[36mempty\x1b[39m = \x1b[35m{\"k\":1}\x1b[39m\n\n");

    // The defaults lack the member the tree has: an error, nothing printed.
    const JsonValue missing(JsonValue::Object{{"a", JsonValue(JsonValue::Object{})}});
    // The tree has "a.a" but the defaults object for "a" is empty, so looking up the value fails.
    out = zuv::cli::info_text(tree, missing, "a.a");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().display(), "невозможно получить сегмент по индексу");
}

// Strings show exactly as stored: nothing escaped, an empty one still three pieces.
TEST(ConfigInfo, StringDefaultsUnescaped) {
    const TreeNode tree{"Config", "message", "", {{"s", "message", "", {{"t", "String", "", {}}}}}};
    // Both the empty string and one holding a quote, a backslash and a newline must appear
    // verbatim between the two green quote pieces.
    for (const std::string value : {"", "a\"b\\c\n"}) {
        const zuv::config::JsonValue defaults(zuv::config::JsonValue::Object{
            {"s", zuv::config::JsonValue(zuv::config::JsonValue::Object{{"t", zuv::config::JsonValue(value)}})}});
        const auto out = zuv::cli::info_text(tree, defaults, "s.t");
        ASSERT_TRUE(out);
        const auto shown = "\x1b[32m\"\x1b[39m\x1b[32m" + value + "\x1b[39m\x1b[32m\"\x1b[39m";
        EXPECT_NE(out->find("\x1b[36mt\x1b[39m = " + shown + "\n"), std::string::npos) << *out;
    }
}

}  // namespace
