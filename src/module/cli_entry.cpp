#include "module/cli_entry.hpp"

namespace zuv::module {

// The command-line tool plugs in here: return its entry point's result.
core::Result<void> run_cli() { return core::fail("command-line tool is not available in this build"); }

}  // namespace zuv::module
