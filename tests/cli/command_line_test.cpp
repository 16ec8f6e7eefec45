// The command line of `zuv-api`: every outcome of a parse, the help and error layouts, and the
// parser's colours.
#include "cli/command_line.hpp"
#include "core/log_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using zuv::cli::Finish;
using zuv::cli::parse_command_line;
using zuv::cli::RunInfo;
using zuv::cli::RunList;

// Takes the vector by value so that tests can pass brace lists.
zuv::cli::Parsed parse(std::vector<std::string> args) { return parse_command_line(args); }

// Removes the escape sequences so that the rows below compare the layout alone. The colours are
// checked separately in ColoursOfHelpAndErrors.
std::string plain(const std::string& text) { return zuv::core::log::strip_escapes(text); }

// Appended only to the root help (root_help below), never to any subcommand's help.
const std::string notice =
    "\nНачиная с версии 1.3.0 данный паттерн использования является основным. Команда `zuv-api-core` временно "
    "сохранена для обратной совместимости и будет окончательно удалена в версии 1.4.0.\n";

const std::string root_help =
    "Утилита командной строки ZUV API\n"
    "\n"
    "Usage: zuv-api <COMMAND>\n"
    "\n"
    "Commands:\n"
    "  config  Команда для чтения и получения информации конфигурации\n"
    "  help    Print this message or the help of the given subcommand(s)\n"
    "\n"
    "Options:\n"
    "  -h, --help     Print help\n"
    "  -V, --version  Print version\n" +
    notice;

const std::string config_help =
    "Команда для чтения и получения информации конфигурации\n"
    "\n"
    "Usage: zuv-api config <COMMAND>\n"
    "\n"
    "Commands:\n"
    "  list  Вывод дерева доступных полей конфигурации\n"
    "  info  Подробная информация о конкретном поле\n"
    "  help  Print this message or the help of the given subcommand(s)\n"
    "\n"
    "Options:\n"
    "  -h, --help  Print help\n";

const std::string list_help =
    "Вывод дерева доступных полей конфигурации\n"
    "\n"
    "Usage: zuv-api config list\n"
    "\n"
    "Options:\n"
    "  -h, --help  Print help\n";

const std::string info_help =
    "Подробная информация о конкретном поле\n"
    "\n"
    "Usage: zuv-api config info <FIELD>\n"
    "\n"
    "Arguments:\n"
    "  <FIELD>\n"
    "\n"
    "Options:\n"
    "  -h, --help  Print help\n";

// Without a tip: error_text("m", "u") is "error: m\n\nUsage: u\n\nFor more information, try
// '--help'.\n". A tip adds "\n  tip: " plus the tip and a newline right after the message line.
std::string error_text(const std::string& message, const std::string& usage, const std::string& tip = "") {
    return "error: " + message + "\n" + (tip.empty() ? "" : "\n  tip: " + tip + "\n") + "\nUsage: " + usage +
           "\n\nFor more information, try '--help'.\n";
}

// Pins the length in bytes, so each Cyrillic character counts as its UTF-8 byte length and not as
// one.
TEST(CommandLine, NoticeIs322Bytes) { EXPECT_EQ(notice.size(), 322u); }

// Whatever follows "info" becomes the field as given: an empty string, a lone dash, a non-UTF-8
// byte, or a subcommand's name. After "--", even "-V" or a second "--" is taken as the field
// rather than parsed.
TEST(CommandLine, CommandsToRun) {
    EXPECT_TRUE(std::holds_alternative<RunList>(parse({"config", "list"})));
    const std::pair<std::vector<std::string>, std::string> infos[] = {
        {{"config", "info", "msp.port"}, "msp.port"},
        {{"config", "info", ""}, ""},
        {{"config", "info", "-"}, "-"},
        {{"config", "info", "--", "-V"}, "-V"},
        {{"config", "info", "--", "--"}, "--"},
        {{"config", "info", "msp\xff"}, "msp\xff"},
        {{"config", "info", "list"}, "list"},
    };
    for (const auto& [args, field] : infos) {
        const auto parsed = parse(args);
        const auto* info = std::get_if<RunInfo>(&parsed);
        ASSERT_NE(info, nullptr) << field;
        EXPECT_EQ(info->field, field);
    }
}

TEST(CommandLine, OutcomesThatEndTheProcess) {
    // status is the process exit code, and fd is 1 for standard output or 2 for standard error.
    struct Row {
        std::vector<std::string> args;
        int status;
        int fd;
        std::string text;  // without colours
    };
    const Row rows[] = {
        // help asked for: standard output, 0
        {{"--help"}, 0, 1, root_help},
        {{"-h"}, 0, 1, root_help},
        {{"-h", "config"}, 0, 1, root_help},
        {{"help"}, 0, 1, root_help},
        {{"config", "-h"}, 0, 1, config_help},
        {{"config", "--help", "list"}, 0, 1, config_help},
        {{"config", "help"}, 0, 1, config_help},
        {{"help", "config"}, 0, 1, config_help},
        {{"config", "list", "--help"}, 0, 1, list_help},
        {{"help", "config", "list"}, 0, 1, list_help},
        {{"config", "help", "list"}, 0, 1, list_help},
        {{"config", "info", "-h"}, 0, 1, info_help},
        {{"config", "info", "msp.port", "--help"}, 0, 1, info_help},
        {{"help", "config", "info"}, 0, 1, info_help},
        // the version, root only
        {{"-V"}, 0, 1, "zuv-api 1.2.0\n"},
        {{"--version"}, 0, 1, "zuv-api 1.2.0\n"},
        {{"--version", "config"}, 0, 1, "zuv-api 1.2.0\n"},
        // help because a subcommand is missing: standard error, 2
        {{}, 2, 2, root_help},
        {{"config"}, 2, 2, config_help},
        {{"--"}, 2, 2, root_help},
        // usage errors: standard error, 2
        {{"config", "info"}, 2, 2,
         error_text("the following required arguments were not provided:\n  <FIELD>", "zuv-api config info <FIELD>")},
        {{"config", "info", "--"}, 2, 2,
         error_text("the following required arguments were not provided:\n  <FIELD>", "zuv-api config info <FIELD>")},
        {{"confg"}, 2, 2, error_text("unrecognized subcommand 'confg'", "zuv-api <COMMAND>", "a similar subcommand exists: 'config'")},
        {{"list"}, 2, 2, error_text("unrecognized subcommand 'list'", "zuv-api <COMMAND>")},
        {{"/usr/bin/python3.12", "config", "list"}, 2, 2, error_text("unrecognized subcommand '/usr/bin/python3.12'", "zuv-api <COMMAND>")},
        {{"config", "lst"}, 2, 2, error_text("unrecognized subcommand 'lst'", "zuv-api config <COMMAND>", "a similar subcommand exists: 'list'")},
        {{"config", "inf"}, 2, 2, error_text("unrecognized subcommand 'inf'", "zuv-api config <COMMAND>", "a similar subcommand exists: 'info'")},
        {{"config", "hel"}, 2, 2, error_text("unrecognized subcommand 'hel'", "zuv-api config <COMMAND>", "a similar subcommand exists: 'help'")},
        {{"config", "lin"}, 2, 2,
         error_text("unrecognized subcommand 'lin'", "zuv-api config <COMMAND>", "some similar subcommands exist: 'list', 'info'")},
        {{"config", "x"}, 2, 2, error_text("unrecognized subcommand 'x'", "zuv-api config <COMMAND>")},
        {{"help", "confg"}, 2, 2, error_text("unrecognized subcommand 'confg'", "zuv-api <COMMAND>", "a similar subcommand exists: 'config'")},
        {{"help", "config", "list", "x"}, 2, 2, error_text("unrecognized subcommand 'x'", "zuv-api config list")},
        {{"config", "-V"}, 2, 2, error_text("unexpected argument '-V' found", "zuv-api config <COMMAND>")},
        {{"config", "list", "-V"}, 2, 2, error_text("unexpected argument '-V' found", "zuv-api config list")},
        {{"config", "list", "extra"}, 2, 2, error_text("unexpected argument 'extra' found", "zuv-api config list")},
        {{"config", "info", "a", "b"}, 2, 2, error_text("unexpected argument 'b' found", "zuv-api config info <FIELD>")},
        {{"config", "info", "-x"}, 2, 2, error_text("unexpected argument '-x' found", "zuv-api config info <FIELD>")},
        {{"config", "info", "a", "--", "b"}, 2, 2, error_text("unexpected argument 'b' found", "zuv-api config info <FIELD>")},
        {{"--verbose"}, 2, 2, error_text("unexpected argument '--verbose' found", "zuv-api <COMMAND>")},
        {{"--", "config"}, 2, 2, error_text("unexpected argument 'config' found", "zuv-api <COMMAND>")},
        {{"--help=1"}, 2, 2, error_text("unexpected argument '--help=1' found", "zuv-api <COMMAND>")},
    };
    for (const auto& row : rows) {
        std::string shown;
        // Brackets each argument so that empty ones stay visible in failure messages: {"config",
        // "info", ""} shows as [config][info][].
        for (const auto& a : row.args) shown += "[" + a + "]";
        const auto parsed = parse(row.args);
        const auto* finish = std::get_if<Finish>(&parsed);
        // ASSERT stops the test when an outcome that should end the process was parsed as a
        // command to run.
        ASSERT_NE(finish, nullptr) << shown;
        EXPECT_EQ(finish->status, row.status) << shown;
        EXPECT_EQ(finish->fd, row.fd) << shown;
        EXPECT_EQ(plain(finish->text), row.text) << shown;
    }
}

TEST(CommandLine, ColoursOfHelpAndErrors) {
    // The exact bytes of one help text: headings, usage parts, the placeholder and the flags are
    // each wrapped in their own escape sequences, and the descriptions stay plain.
    const auto help = std::get<Finish>(parse({"config", "info", "-h"})).text;
    EXPECT_EQ(help,
              "Подробная информация о конкретном поле\n\n"
              "\x1b[1m\x1b[92mUsage:\x1b[0m \x1b[1m\x1b[96mzuv-api config info\x1b[0m \x1b[36m<FIELD>\x1b[0m\n\n"
              "\x1b[1m\x1b[92mArguments:\x1b[0m\n"
              "  \x1b[36m<FIELD>\x1b[0m\n\n"
              "\x1b[1m\x1b[92mOptions:\x1b[0m\n"
              "  \x1b[1m\x1b[96m-h\x1b[0m, \x1b[1m\x1b[96m--help\x1b[0m  Print help\n");
    // For the root help only the command line and the version line are checked, by substring
    // search.
    const auto root = std::get<Finish>(parse({"--help"})).text;
    EXPECT_NE(root.find("  \x1b[1m\x1b[96mconfig\x1b[0m  Команда"), std::string::npos) << root;
    EXPECT_NE(root.find("  \x1b[1m\x1b[96m-V\x1b[0m, \x1b[1m\x1b[96m--version\x1b[0m  Print version\n"), std::string::npos) << root;

    // In errors, the bad token and the suggested name carry escape sequences of their own inside
    // the quotes, while the tip text stays plain.
    EXPECT_EQ(std::get<Finish>(parse({"confg"})).text,
              "\x1b[1m\x1b[91merror:\x1b[0m unrecognized subcommand '\x1b[1m\x1b[33mconfg\x1b[0m'\n\n"
              "  tip: a similar subcommand exists: '\x1b[1m\x1b[96mconfig\x1b[0m'\n\n"
              "\x1b[1m\x1b[92mUsage:\x1b[0m \x1b[1m\x1b[96mzuv-api\x1b[0m \x1b[36m<COMMAND>\x1b[0m\n\n"
              "For more information, try '\x1b[1m\x1b[96m--help\x1b[0m'.\n");
    // The required placeholder keeps the same escape sequence it has in the help.
    EXPECT_TRUE(std::get<Finish>(parse({"config", "info"})).text.starts_with(
        "\x1b[1m\x1b[91merror:\x1b[0m the following required arguments were not provided:\n  \x1b[36m<FIELD>\x1b[0m\n"));
    // The version is plain.
    EXPECT_EQ(std::get<Finish>(parse({"-V"})).text, "zuv-api 1.2.0\n");
}

// Expected values follow the Jaro formula (m/|a| + m/|b| + (m − t)/m) / 3, with m matches and t
// transpositions. For "MARTHA" and "MARHTA", m = 6 and t = 1, giving (1 + 1 + 5/6) / 3 = 0.944444.
// For "DIXON" and "DICKSONX", m = 4 and t = 0, giving (0.8 + 0.5 + 1) / 3 = 0.766667.
TEST(Jaro, KnownValues) {
    struct Row {
        const char* a;
        const char* b;
        double expected;
    };
    const Row rows[] = {
        {"", "", 1.0},           {"a", "", 0.0},         {"config", "config", 1.0},
        {"MARTHA", "MARHTA", 0.944444}, {"DIXON", "DICKSONX", 0.766667}, {"abc", "xyz", 0.0},
        {"конфиг", "конфгі", 0.888889},  // characters, not bytes
    };
    for (const auto& row : rows) EXPECT_NEAR(zuv::cli::jaro(row.a, row.b), row.expected, 1e-5) << row.a << " " << row.b;
}

}  // namespace
