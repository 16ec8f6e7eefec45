// The loader: where config.toml is found, how it merges over the defaults, and the exact texts
// of files that cannot be used.

#include "config/defaults.hpp"
#include "config/loader.hpp"
#include "support.hpp"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace zuv::config {
namespace {

namespace fs = std::filesystem;
using google::protobuf::util::MessageDifferencer;
using testing::field_text;
using testing::ScratchDir;

// Loads from dir as a start there would. On failure it records a test failure with the loader's
// message and returns an empty Config, so the caller's checks still run against plain values.
Config load_in(const fs::path& dir, std::optional<DroneModel> model = std::nullopt) {
    auto loaded = try_load_config(dir, model);
    EXPECT_TRUE(loaded.has_value()) << loaded.error();
    return loaded.value_or(Config{});
}

// The reverse of load_in: it expects the load to fail and returns the message. When the load
// succeeds it returns an empty string, so an exact text comparison still fails and shows why.
std::string failure_in(const fs::path& dir) {
    auto loaded = try_load_config(dir, std::nullopt);
    EXPECT_FALSE(loaded.has_value());
    return loaded ? std::string() : loaded.error();
}

// The search climbs from the start directory toward the root and stops at the first config.toml.
// From a/b/c, neither c nor b holds one, so a's file (port 2) is used and root's (port 1) is not.
TEST(ConfigSearch, NearestFileWins) {
    ScratchDir root;
    root.write("config.toml", "[msp]\nport = 1\n");
    root.write("a/config.toml", "[msp]\nport = 2\n");
    fs::create_directories(root.path() / "a/b/c");
    EXPECT_EQ(load_in(root.path() / "a").msp().port(), 2);
    EXPECT_EQ(load_in(root.path() / "a/b/c").msp().port(), 2);  // two levels up
    EXPECT_EQ(load_in(root.path()).msp().port(), 1);
}

TEST(ConfigSearch, DirectoryNamedConfigTomlIsPassedOver) {
    ScratchDir root;
    root.write("config.toml", "[msp]\nport = 1\n");
    // Only a regular file counts: the directory a/config.toml is passed over, and the search goes
    // on to root's file.
    fs::create_directories(root.path() / "a/config.toml");
    EXPECT_EQ(load_in(root.path() / "a").msp().port(), 1);
}

TEST(ConfigSearch, NoFileGivesTheModelDefault) {
    ScratchDir root;  // nothing above a fresh directory in /tmp holds a config.toml
    // This guards the comparisons below. If an ancestor of the scratch directory held a
    // config.toml, they would test that file instead of the defaults, so the test stops here.
    ASSERT_FALSE(find_config_file(root.path()).has_value()) << "a config.toml above " << root.path();
    EXPECT_TRUE(MessageDifferencer::Equals(load_in(root.path()), default_config()));
    // With a model and no file, the result is that model's default, not the general one.
    EXPECT_TRUE(MessageDifferencer::Equals(load_in(root.path(), DroneModel::Wren), model_default(DroneModel::Wren)));
}

TEST(ConfigSearch, EmptyOrCommentOnlyFileIsNoFile) {
    // A file that sets no keys, whether empty or comments only, gives exactly the defaults, as
    // having no file does.
    for (const char* text : {"", "# только комментарий\n\n"}) {
        ScratchDir root;
        root.write("config.toml", text);
        EXPECT_TRUE(MessageDifferencer::Equals(load_in(root.path()), default_config())) << text;
    }
}

TEST(ConfigSearch, FileNamedRelativeWhenShorterElseInFull) {
    ScratchDir root;
    const auto file = root.write("config.toml", "");
    fs::create_directories(root.path() / "a/b/c/d/e/f/g/h");
    // display_path gives whichever form is shorter: from root the bare name, from a one "../"
    // step.
    EXPECT_EQ(display_path(file, root.path()), "config.toml");
    EXPECT_EQ(display_path(file, root.path() / "a"), "../config.toml");
    // Eight "../" steps make the relative form longer than the scratch file's absolute path, so
    // the absolute one is given.
    EXPECT_EQ(display_path(file, root.path() / "a/b/c/d/e/f/g/h"), file.string());
    // From /usr/lib the relative form would be ../../config.toml, which is longer than
    // /config.toml itself.
    EXPECT_EQ(display_path("/config.toml", "/usr/lib"), "/config.toml");

    // The same naming goes into failure texts, after "in".
    root.write("config.toml", "[msp]\nbaudrate = -1\n");
    EXPECT_EQ(failure_in(root.path() / "a"),
              "invalid value signed int `-1`, expected u32 for key \"default.msp.baudrate\" in ../config.toml TOML file");
    EXPECT_EQ(failure_in(root.path() / "a/b/c/d/e/f/g/h"),
              "invalid value signed int `-1`, expected u32 for key \"default.msp.baudrate\" in " + file.string() + " TOML file");
}

TEST(ConfigMerge, TablesMergeKeyByKeyListsAndScalarsReplace) {
    ScratchDir root;
    root.write("config.toml",
               "[msp]\ntransport = \"serial\"\n"
               "[msp.grpc]\nhost = \"h\"\n"
               "[navigation.global.carrot]\n"
               "[[vision.blob.color]]\nname = \"red\"\n");
    // Tables merge key by key. [msp] sets only transport, so port 5760 and baudrate 115200 keep
    // their defaults, and [msp.grpc] sets host while its port 50051 stays. The empty carrot table
    // changes nothing. The array of tables replaces the whole default color list with one entry
    // named red and no upper values, while the sibling max_blob_count keeps 10.
    const Config c = load_in(root.path());
    EXPECT_EQ(c.msp().transport(), "serial");
    EXPECT_EQ(c.msp().port(), 5760);
    EXPECT_EQ(c.msp().baudrate(), 115200u);
    EXPECT_EQ(c.msp().grpc().host(), "h");
    EXPECT_EQ(c.msp().grpc().port(), 50051);
    EXPECT_TRUE(MessageDifferencer::Equals(c.navigation(), default_config().navigation()));
    ASSERT_EQ(c.vision().blob().color_size(), 1);
    EXPECT_EQ(c.vision().blob().color(0).name(), "red");
    EXPECT_EQ(c.vision().blob().color(0).upper_size(), 0);
    EXPECT_EQ(c.vision().blob().max_blob_count(), 10);
    EXPECT_TRUE(MessageDifferencer::Equals(c.gpio(), default_config().gpio()));
}

TEST(ConfigMerge, FailingFileIsIgnoredWhole) {
    ScratchDir root;
    // gpio.port = 1 is valid but baudrate = -1 is not, so the load as a whole is an error rather
    // than a Config.
    root.write("config.toml", "[gpio]\nport = 1\n[msp]\nbaudrate = -1\n");
    EXPECT_FALSE(try_load_config(root.path(), std::nullopt).has_value());
}

TEST(ConfigMerge, FileChangedBetweenLoadsIsReadAgain) {
    ScratchDir root;
    root.write("config.toml", "[gpio]\nport = 1\n");
    EXPECT_EQ(load_in(root.path()).gpio().port(), 1);
    // Nothing is kept between loads: rewriting the file makes the next load see port 2.
    root.write("config.toml", "[gpio]\nport = 2\n");
    EXPECT_EQ(load_in(root.path()).gpio().port(), 2);
}

// The reader's report: position in characters, the offending line, a caret, the message.
TEST(ConfigFailureText, SyntaxErrorAfterCyrillic) {
    ScratchDir root;
    // Columns count characters, not bytes. The z is the 15th character of its line, though the
    // four Cyrillic letters take two bytes each, which would put it at byte 19.
    root.write("config.toml", "# комментарий\n[project]\nname = \"ёжик\" z\n");
    EXPECT_EQ(failure_in(root.path()),
              "TOML parse error at line 3, column 15\n"
              "  |\n"
              "3 | name = \"ёжик\" z\n"
              "  |               ^\n"
              "Error while parsing key-value pair: expected a comment or whitespace, saw 'z'\n"
              " in config.toml TOML file");
}

TEST(ConfigFailureText, DuplicateKeyInTable) {
    ScratchDir root;
    // The carets span the repeated key: four of them for port.
    root.write("config.toml", "[msp]\nport = 1\nport = 2\n");
    EXPECT_EQ(failure_in(root.path()),
              "TOML parse error at line 3, column 1\n"
              "  |\n"
              "3 | port = 2\n"
              "  | ^^^^\n"
              "duplicate key `port` in table `msp`\n"
              " in config.toml TOML file");
}

TEST(ConfigFailureText, DuplicateTableInDocumentRoot) {
    ScratchDir root;
    root.write("config.toml", "[msp]\nport = 1\n[gpio]\n\n\n\n\n\n\n[msp]\n");
    EXPECT_EQ(failure_in(root.path()),
              "TOML parse error at line 10, column 1\n"
              "   |\n"
              "10 | [msp]\n"
              "   | ^^^^^\n"
              "duplicate key `msp` in document root\n"
              " in config.toml TOML file");
}

TEST(ConfigFailureText, DuplicateKeysInNestedAndArrayTables) {
    ScratchDir root;
    // color = [] already defines the key, so an array-of-tables header for it is a duplicate.
    // Table names in the messages are full dotted paths, even inside an array-of-tables entry.
    root.write("config.toml", "[vision.blob]\ncolor = []\n[[vision.blob.color]]\n");
    EXPECT_NE(failure_in(root.path()).find("\nduplicate key `color` in table `vision.blob`\n"), std::string::npos);
    root.write("config.toml", "[[vision.blob.color]]\nname = \"a\"\nname = \"b\"\n");
    EXPECT_NE(failure_in(root.path()).find("\nduplicate key `name` in table `vision.blob.color`\n"), std::string::npos);
    root.write("config.toml", "s = \"\"\"\n[msp]\n\"\"\"\nport = 1\nport = 2\n");  // a header-like line inside a string
    // The [msp] inside the multi-line string is no header, so both port lines are root keys.
    EXPECT_NE(failure_in(root.path()).find("\nduplicate key `port` in document root\n"), std::string::npos);
}

TEST(ConfigFailureText, DuplicateKeyInInlineTables) {
    ScratchDir root;
    root.write("config.toml", "[msp]\ngrpc = { host = \"a\", port = 1, \"host\" = \"b\" }\n");
    // A quoted key equals its bare form. Column 32 is the opening quote of "host", and six carets
    // cover the key with its quotes.
    EXPECT_EQ(failure_in(root.path()),
              "TOML parse error at line 2, column 32\n"
              "  |\n"
              "2 | grpc = { host = \"a\", port = 1, \"host\" = \"b\" }\n"
              "  |                                ^^^^^^\n"
              "duplicate key `host` in table `msp.grpc`\n"
              " in config.toml TOML file");
    root.write("config.toml", "[navigation]\nlocal = { pid = { p_kp = 1, v_kp = \"{,\", p_kp = 2 } }\n");
    // The brace and comma inside the string value do not end the inline table, so the repeated
    // p_kp is found and named by its nested table path.
    EXPECT_NE(failure_in(root.path()).find("\nduplicate key `p_kp` in table `navigation.local.pid`\n"), std::string::npos);
}

TEST(ConfigFailureText, InvalidUtf8) {
    ScratchDir root;
    root.write("config.toml", "[msp]\nip = \"\xff\"\n");
    // Invalid UTF-8 is reported with no position or caret.
    EXPECT_EQ(failure_in(root.path()), "stream did not contain valid UTF-8\n in config.toml TOML file");
    root.write("config.toml", "[msp]\nip = \"\xed\xa0\x80\"\n");  // an encoded surrogate
    EXPECT_EQ(failure_in(root.path()), "stream did not contain valid UTF-8\n in config.toml TOML file");
}

TEST(ConfigFailureText, UnreadableFileStopsTheSearch) {
    ScratchDir root;
    root.write("config.toml", "[msp]\nport = 1\n");
    fs::create_directories(root.path() / "a");
    // A regular file that every read fails with EIO, whoever the reader is.
    fs::create_symlink("/proc/self/mem", root.path() / "a/config.toml");
    // The nearer file wins even when it cannot be read: its read error is the failure, and root's
    // readable file is not used instead.
    EXPECT_EQ(failure_in(root.path() / "a"), "Input/output error (os error 5)\n in config.toml TOML file");
}

TEST(ConfigModels, FileOverridesTheWrenCameraAndFailureKeepsIt) {
    ScratchDir root;
    root.write("config.toml", "[vision.camera]\nurl = \"ws://127.0.0.1:9/\"\n");
    // The file's camera url replaces the one in the Wren default.
    EXPECT_EQ(load_in(root.path(), DroneModel::Wren).vision().camera().url(), "ws://127.0.0.1:9/");
    root.write("config.toml", "[msp]\nport = \"x\"\n");
    EXPECT_FALSE(try_load_config(root.path(), DroneModel::Wren).has_value());
}

// load_config itself: the process's working directory, and the model's default on failure.
class WorkingDirectory : public ::testing::Test {
protected:
    // load_config reads from the process-wide working directory, so each test's change to it is
    // undone afterwards.
    void SetUp() override { saved_ = fs::current_path(); }
    void TearDown() override { fs::current_path(saved_); }
    fs::path saved_;
};

TEST_F(WorkingDirectory, LoadConfigReadsFromTheCurrentDirectory) {
    ScratchDir root;
    root.write("config.toml", "[gpio]\naddress = \"127.0.0.1\"\n");
    fs::current_path(root.path());
    // load_config takes no directory; it searches from the current one.
    EXPECT_EQ(load_config().gpio().address(), "127.0.0.1");

    root.write("config.toml", "[gpio]\naddress = 1\n");
    // address = 1 has the wrong type. load_config does not fail but gives exactly the Wren
    // default, without the file's values.
    const Config wren = load_config(DroneModel::Wren);
    EXPECT_TRUE(MessageDifferencer::Equals(wren, model_default(DroneModel::Wren)));
}

TEST_F(WorkingDirectory, ChangingALoadedConfigLeavesLaterLoadsAlone) {
    ScratchDir root;
    fs::current_path(root.path());
    Config first = load_config(DroneModel::Lark);
    first.mutable_msp()->set_port(1);
    first.mutable_vision()->mutable_blob()->clear_color();
    const Config second = load_config(DroneModel::Lark);
    // Changes to the first Config do not reach the second: port is back to 5760, and the one
    // default color entry is present.
    EXPECT_EQ(second.msp().port(), 5760);
    EXPECT_EQ(second.vision().blob().color_size(), 1);
    // With no file, Lark's result equals the general default.
    EXPECT_TRUE(MessageDifferencer::Equals(second, default_config()));
}

}  // namespace
}  // namespace zuv::config
