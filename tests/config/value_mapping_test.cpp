// The value mapping, end to end through the loader: a config.toml snippet either loads to the
// stated field values or is refused with the exact warning text.

#include "config/loader.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace zuv::config {
namespace {

using testing::field_text;
using testing::ScratchDir;

// One table row. It holds a config.toml snippet and either the field texts expected after a
// successful load, or the exact error text expected when the load is refused.
struct Case {
    const char* name;
    // The snippet is written verbatim as config.toml, so "\n" here is a real line break in the
    // file.
    const char* toml;
    // Each path uses field_text's dotted form, including numeric segments for list elements (e.g.
    // "vision.blob.color.1.upper"). The expected text is also in field_text's form: strings
    // quoted, sub-messages as present or absent.
    std::vector<std::pair<const char*, const char*>> fields;  // path, expected text (when it loads)
    // When this is set, fields stays empty and the whole error string must match exactly. Key
    // paths in the error start with "default." and name list elements by position, as in
    // "default.msp.grpc.1".
    const char* error = nullptr;                               // the full failure text otherwise
};

// Shorthand for the suffix every failure inside config.toml of the working directory carries.
#define IN_FILE " in config.toml TOML file"

// The rows pin down these rules. An integer is accepted for f32, but a float is never accepted for
// an integer, even a whole one (5760.0 is reported as `5760`). A value given as a list fills
// fields in declaration order, not by field number. Missing trailing elements become zero and
// extra elements are ignored. The list replaces the whole message, so msp = [] leaves port 0
// instead of its default 5760. When several values are wrong, the one reported is the first by
// byte order of key: gpio before msp, corner_threshold before max_iterations.
const std::vector<Case> cases = {
    // Scalars by kind and range.
    {"i32 from integer", "[msp]\nport = 5761\n", {{"msp.port", "5761"}, {"msp.ip", "\"10.213.47.100\""}, {"msp.grpc.port", "50051"}}},
    {"i32 lowest", "[navigation.command.cmd_takeoff]\nnum_steps = -2147483648\n", {{"navigation.command.cmd_takeoff.num_steps", "-2147483648"}}},
    {"i32 above range", "[navigation.command.cmd_takeoff]\nnum_steps = 2147483648\n", {},
     "invalid value signed int `2147483648`, expected i32 for key \"default.navigation.command.cmd_takeoff.num_steps\"" IN_FILE},
    {"i32 from whole float", "[msp]\nport = 5760.0\n", {},
     "invalid type: found float `5760`, expected i32 for key \"default.msp.port\"" IN_FILE},
    {"i32 from fraction", "[navigation.global.smoother]\nmax_iterations = 10.5\n", {},
     "invalid type: found float `10.5`, expected i32 for key \"default.navigation.global.smoother.max_iterations\"" IN_FILE},
    {"i32 from string", "[msp]\nport = \"5760\"\n", {},
     "invalid type: found string \"5760\", expected i32 for key \"default.msp.port\"" IN_FILE},
    {"i32 beyond u16 kept", "[gpio]\nport = 70000\n", {{"gpio.port", "70000"}}},
    {"u32 below range", "[msp]\nbaudrate = -1\n", {},
     "invalid value signed int `-1`, expected u32 for key \"default.msp.baudrate\"" IN_FILE},
    {"u32 above range", "[msp]\nbaudrate = 4294967296\n", {},
     "invalid value signed int `4294967296`, expected u32 for key \"default.msp.baudrate\"" IN_FILE},
    {"u32 highest", "[msp]\nbaudrate = 4294967295\n", {{"msp.baudrate", "4294967295"}}},
    {"u32 from float", "[msp]\nbaudrate = 9600.0\n", {},
     "invalid type: found float `9600`, expected u32 for key \"default.msp.baudrate\"" IN_FILE},
    {"f32 from integer", "[navigation.local]\nmin_velocity = -3\n[navigation.local.mppi.weights]\ngoal = 10\n",
     {{"navigation.local.min_velocity", "-3"}, {"navigation.local.mppi.weights.goal", "10"}, {"navigation.local.mppi.weights.path_tracking", "50"}}},
    {"f32 rounds to nearest", "[navigation.command.cmd_speed]\nmax_linear_speed = 0.1\n", {{"navigation.command.cmd_speed.max_linear_speed", "0.1"}}},
    {"f32 overflows to infinity", "[vision.aruco]\nsize = 1e300\n", {{"vision.aruco.size", "inf"}}},
    {"f32 from string", "[navigation.local]\nmax_velocity = \"3\"\n", {},
     "invalid type: found string \"3\", expected f32 for key \"default.navigation.local.max_velocity\"" IN_FILE},
    {"f32 from bool", "[vision.aruco]\nsize = true\n", {},
     "invalid type: found bool true, expected f32 for key \"default.vision.aruco.size\"" IN_FILE},
    {"bool from string", "[logger]\nlog_to_file = \"true\"\n", {},
     "invalid type: found string \"true\", expected a boolean for key \"default.logger.log_to_file\"" IN_FILE},
    {"bool from integer", "[logger]\nlog_to_file = 1\n", {},
     "invalid type: found signed int `1`, expected a boolean for key \"default.logger.log_to_file\"" IN_FILE},
    {"string from date", "[project]\nedition = 2026-01-16\n", {},
     "invalid type: found map, expected a string for key \"default.project.edition\"" IN_FILE},
    {"string from integer", "[msp]\ntransport = 1\n", {},
     "invalid type: found signed int `1`, expected a string for key \"default.msp.transport\"" IN_FILE},
    {"found string escaped", "[msp]\nport = \"a\\\"b\\\\c\\n\\u0001ё\"\n", {},
     "invalid type: found string \"a\\\"b\\\\c\\n\\u{1}ё\", expected i32 for key \"default.msp.port\"" IN_FILE},
    {"found nan", "[msp]\nport = nan\n", {}, "invalid type: found float `NaN`, expected i32 for key \"default.msp.port\"" IN_FILE},
    {"found negative infinity", "[msp]\nport = -inf\n", {}, "invalid type: found float `-inf`, expected i32 for key \"default.msp.port\"" IN_FILE},
    {"string kept as written", "[msp]\ntransport = \"Serial\"\n[navigation.local]\ncontroller = \"XYZ\"\n",
     {{"msp.transport", "\"Serial\""}, {"navigation.local.controller", "\"XYZ\""}}},

    // Keys: exact names only.
    {"other case passed over", "[gpio]\nPort = 1\n[MSP]\nport = 1\n", {{"gpio.port", "5759"}, {"msp.port", "5760"}}},
    {"json names passed over", "[navigation.global]\nsmoothPath = false\n[navigation.command.cmd_yaw]\nmaxYawRate = 2.0\ngain = 2\n",
     {{"navigation.global.smooth_path", "true"}, {"navigation.command.cmd_yaw.max_yaw_rate", "1"}}},
    {"unknown tables and keys", "top = 1\n[extra]\na = 1\n[default]\nmsp = 3\n[global]\nx = 1\n", {{"msp.port", "5760"}}},

    // Messages given as scalars.
    {"section as integer", "msp = 5\n", {}, "invalid type: found signed int `5`, expected struct MspConfig for key \"default.msp\"" IN_FILE},
    {"section as string", "logger = \"x\"\n", {}, "invalid type: found string \"x\", expected struct LoggerConfig for key \"default.logger\"" IN_FILE},
    {"sub-message as string", "[vision]\ncamera = \"0\"\n", {},
     "invalid type: found string \"0\", expected struct CameraConfig for key \"default.vision.camera\"" IN_FILE},
    {"sub-message as float", "[navigation.command]\ncmd_speed = 3.0\n", {},
     "invalid type: found float `3`, expected struct SpeedConfig for key \"default.navigation.command.cmd_speed\"" IN_FILE},

    // Positional forms: declaration order, zero values past the end, extra elements unread.
    {"section as empty list", "msp = []\n", {{"msp.ip", "\"\""}, {"msp.port", "0"}, {"msp.baudrate", "0"}, {"msp.grpc", "absent"}}},
    {"sub-message by position", "[msp]\ngrpc = [\"h\", 7, \"unread\"]\n", {{"msp.grpc.host", "\"h\""}, {"msp.grpc.port", "7"}}},
    {"short list leaves zeros", "[msp]\ngrpc = [\"h\"]\n", {{"msp.grpc.host", "\"h\""}, {"msp.grpc.port", "0"}}},
    {"positional error path", "[msp]\ngrpc = [\"h\", \"x\"]\n", {},
     "invalid type: found string \"x\", expected i32 for key \"default.msp.grpc.1\"" IN_FILE},
    {"positions skip field numbers", "[navigation]\nglobal = [\"carrot\"]\n",
     {{"navigation.global.planner", "\"carrot\""}, {"navigation.global.smooth_path", "false"}, {"navigation.global.carrot", "absent"},
      {"navigation.global.goal_checker", "absent"}}},
    {"vision camera is position 3", "vision = [[\"h\", 1], [\"D\", 2], [], [\"cam\"]]\n",
     {{"vision.grpc.port", "1"}, {"vision.aruco.dict", "\"D\""}, {"vision.blob.min_area", "0"}, {"vision.camera.url", "\"cam\""}}},
    {"list of one table", "vision = [{ host = \"x\" }]\n", {{"vision.grpc.host", "\"x\""}, {"vision.aruco", "absent"}, {"vision.camera", "absent"}}},
    {"trailing element unread", "[navigation.command]\ncmd_yaw = [1.5, 0.2, true]\n",
     {{"navigation.command.cmd_yaw.max_yaw_rate", "1.5"}, {"navigation.command.cmd_yaw.kp", "0.2"}}},
    {"empty list message present", "[navigation.local]\nmppi = []\n",
     {{"navigation.local.mppi", "present"}, {"navigation.local.mppi.num_samples", "0"}, {"navigation.local.mppi.noise", "absent"}}},
    {"list replaces command", "[navigation]\ncommand = []\n", {{"navigation.command", "present"}, {"navigation.command.cmd_takeoff", "absent"}}},

    // Lists.
    {"color replaced whole", "[[vision.blob.color]]\nname = \"red\"\n[[vision.blob.color]]\nname = \"blue\"\nupper = [1, 2, 3, 4]\n",
     {{"vision.blob.color", "2 elements"}, {"vision.blob.color.0.name", "\"red\""}, {"vision.blob.color.0.upper", "[]"},
      {"vision.blob.color.1.upper", "[1, 2, 3, 4]"}, {"vision.blob.color.1.lower", "[]"}}},
    {"color element by position", "[vision.blob]\ncolor = [[\"g\", [1], []]]\n", {{"vision.blob.color.0.name", "\"g\""}, {"vision.blob.color.0.upper", "[1]"}}},
    {"color as one table", "[vision.blob.color]\nname = \"red\"\n", {}, "invalid type: found map, expected a sequence for key \"default.vision.blob.color\"" IN_FILE},
    {"color element as string", "[vision.blob]\ncolor = [\"red\"]\n", {},
     "invalid type: found string \"red\", expected struct ColorFilter for key \"default.vision.blob.color.0\"" IN_FILE},
    {"hsv as number", "[[vision.blob.color]]\nupper = 5\n", {},
     "invalid type: found signed int `5`, expected a sequence for key \"default.vision.blob.color.0.upper\"" IN_FILE},
    {"hsv element path", "[[vision.blob.color]]\nname = \"a\"\n[[vision.blob.color]]\nlower = [1, \"x\"]\n", {},
     "invalid type: found string \"x\", expected i32 for key \"default.vision.blob.color.1.lower.1\"" IN_FILE},

    // Key order decides which of several errors is reported.
    {"sections in byte order", "[msp]\nport = \"m\"\n[gpio]\nport = \"g\"\n", {},
     "invalid type: found string \"g\", expected i32 for key \"default.gpio.port\"" IN_FILE},
    {"keys in byte order", "[navigation.global.smoother]\nmax_iterations = 1.5\ncorner_threshold = \"c\"\n", {},
     "invalid type: found string \"c\", expected f32 for key \"default.navigation.global.smoother.corner_threshold\"" IN_FILE},

    // Key path quoting.
    {"unknown key with quotes passed over", "[msp]\n\"we\\\"ird\" = 1\n", {{"msp.port", "5760"}}},
};

// Each Case becomes one instance of LoadsOrRefuses, and the fixture adds no setup of its own.
class ValueMapping : public ::testing::TestWithParam<Case> {};

// Loads through the directory path and not from text. Because the file is config.toml in that
// directory, every expected error ends with the IN_FILE suffix.
TEST_P(ValueMapping, LoadsOrRefuses) {
    const Case& c = GetParam();
    // A fresh directory for each case means no case can see a file written by another.
    ScratchDir dir;
    dir.write("config.toml", c.toml);
    auto loaded = try_load_config(dir.path(), std::nullopt);
    // Refusals are compared as whole strings, so any change to a message's wording or key path
    // must be made in the table too.
    if (c.error != nullptr) {
        ASSERT_FALSE(loaded.has_value()) << "loaded a file that should fail";
        EXPECT_EQ(loaded.error(), c.error);
        return;
    }
    // Prints the loader's error if a snippet that should load was refused.
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    // field_text turns an unset sub-message or a misspelled path into text such as "absent" or "no
    // field x", so a wrong path fails as a mismatch and does not crash. The path is printed to
    // show which field differs.
    for (const auto& [path, text] : c.fields) EXPECT_EQ(field_text(*loaded, path), text) << path;
}

// Turns each case name into its test name. GoogleTest allows only letters, digits and underscores
// in names, so every other character becomes '_': "i32 from integer" becomes "i32_from_integer".
// The names must also stay unique across the table.
INSTANTIATE_TEST_SUITE_P(Table, ValueMapping, ::testing::ValuesIn(cases), [](const auto& info) {
    std::string name = info.param.name;
    // The cast to unsigned char is needed because std::isalnum is undefined for negative char
    // values.
    for (auto& ch : name) if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
});

}  // namespace
}  // namespace zuv::config
