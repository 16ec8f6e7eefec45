#pragma once
// The tool's entry: parse, then `config list` or `config info FIELD` on the caller's thread.

#include "core/error.hpp"

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zuv::cli {

// What the tool needs of the program that hosts it.
struct Host {
    // Writes out what the host's own buffered streams hold, so that output stays in order.
    std::function<void()> flush;
    // Ends the process with `status` (help, version, usage errors). Expected not to return.
    std::function<void(int status)> exit;
};

// Runs the tool on `args`, the arguments after the program's own (as typed after `zuv-api`).
// Errors are returned unwritten. Output to a closed pipe stops quietly at the first failed write.
core::Result<void> cli_main(std::span<const std::string> args, const Host& host);

// The process's command line from /proc/self/cmdline, program first; empty if unreadable.
std::vector<std::string> process_command_line();

// What remains of `args` after its leading run of existing files and folders (the interpreter and
// a script), for hosts that cannot tell where their own arguments end.
std::vector<std::string> skip_launcher_args(std::vector<std::string> args);

// Writes all of `text` to `fd`; false, having stopped, at the first write that fails.
bool write_all(int fd, std::string_view text);

}  // namespace zuv::cli
