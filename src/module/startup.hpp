#pragma once
// What a service function does before it builds its runtime, with the interpreter lock held.

namespace zuv::module {

// Loads the configuration (config.toml over the built-in defaults, no drone model) and sets up the
// process logger from its logger section, if the section is present. Never fails.
void set_up_logging_from_config();

}  // namespace zuv::module
