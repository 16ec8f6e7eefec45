#pragma once
// The command line of `zuv-api`: its command tree, help, version and usage errors.
//
//   zuv-api config list
//   zuv-api config info FIELD
//
// Every command takes -h/--help, the root also -V/--version; the root and `config` have a `help`
// subcommand. Help asked for goes to standard output with status 0; help shown because a
// subcommand is missing and every usage error go to standard error with status 2.

#include <span>
#include <string>
#include <variant>

namespace zuv::cli {

struct RunList {};
struct RunInfo {
    std::string field;  // exactly as given
};

// The parse ends the process: `text` goes to `fd` (1 or 2), then the process exits with `status`.
// `text` carries the parser's colours; they are removed where the stream shows no colour.
struct Finish {
    int status;
    int fd;
    std::string text;
};

using Parsed = std::variant<RunList, RunInfo, Finish>;

// Parses the arguments that follow the program name.
Parsed parse_command_line(std::span<const std::string> args);

// Jaro similarity of two texts, compared by code point: 1 for equal texts, 0 for nothing shared.
double jaro(std::string_view a, std::string_view b);

}  // namespace zuv::cli
