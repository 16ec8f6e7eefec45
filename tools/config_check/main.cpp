// zuv_config_check DIR: whether a service started in DIR would load the config.toml it finds there
// (or in a parent), as every service does at start-up. Silent with status 0 when it would; else
// the loader's own text of the failure, the one the service would log, and status 1. scripts/run
// asks it about the user's file laid over the generated one before it starts anything.

#include "config/loader.hpp"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: zuv_config_check DIR\n", stderr);
        return 2;
    }
    auto loaded = zuv::config::try_load_config(argv[1], std::nullopt);
    if (loaded) return 0;
    std::string text = std::move(loaded.error());
    if (!text.ends_with('\n')) text += '\n';
    std::fputs(text.c_str(), stdout);
    return 1;
}
