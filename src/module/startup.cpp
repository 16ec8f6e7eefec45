#include "module/startup.hpp"

#include "config/loader.hpp"
#include "core/log.hpp"

namespace zuv::module {

void set_up_logging_from_config() {
    const config::Config config = config::load_config();
    if (config.has_logger()) core::log::init_logger(config.logger().log_level());
    // The load ran before logging existed: a bad config.toml is reported now instead of lost.
    config::log_held_warnings();
}

}  // namespace zuv::module
