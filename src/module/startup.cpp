#include "module/startup.hpp"

#include "core/log.hpp"

namespace zuv::module {
namespace {

// Stands in for the configuration loader until it is linked here: the built-in default level.
// The loader replaces this whole file: load the configuration, call init_logger with
// `logger.log_level` when the section is present, and only then log the load's warning, so a bad
// config.toml is reported instead of being lost before logging existed.
const char* startup_log_level() { return "info"; }

}  // namespace

void set_up_logging_from_config() { core::log::init_logger(startup_log_level()); }

}  // namespace zuv::module
