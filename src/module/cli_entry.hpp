#pragma once
// The command-line tool as the module's `cli` sees it.

#include "core/error.hpp"

namespace zuv::module {

// Parses the process's own command line and runs the tool with the interpreter lock held. Help,
// version and usage errors end the process; anything else returns here.
core::Result<void> run_cli();

}  // namespace zuv::module
