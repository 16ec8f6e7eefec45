#pragma once
// load_config: the model's built-in default with config.toml, the nearest one found from the
// current directory upwards, laid over it key by key. It never fails: a file that cannot be
// read, parsed or mapped is ignored whole, with a warning, and the model's default is returned.

#include "config.pb.h"
#include "config/defaults.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zuv::config {

Config load_config(std::optional<DroneModel> model = std::nullopt);

// A warning of a load that ran before logging could show it is held, not lost: call this right
// after setting up logging to write the held warnings (each once).
void log_held_warnings();

// The load itself, from a given working directory, returning the failure's full text (what
// follows "Ошибка загрузки конфигурации: " in the warning) instead of logging it.
std::expected<Config, std::string> try_load_config(const std::filesystem::path& working_dir,
                                                   std::optional<DroneModel> model);

// The load of given file text (nullopt: no file) laid over the model's default; `file_layer` names
// the file in error texts ("config.toml TOML file"). The file is assumed to be valid UTF-8.
std::expected<Config, std::string> load_config_text(std::optional<std::string_view> text, std::string_view file_layer,
                                                    std::optional<DroneModel> model);

// The nearest "config.toml" that is a regular file (links followed), from `dir` upwards.
std::optional<std::filesystem::path> find_config_file(const std::filesystem::path& dir);

// How error texts name a file: relative to the working directory when that form has fewer
// components than the full path ("config.toml", "../config.toml"), otherwise in full.
std::string display_path(const std::filesystem::path& file, const std::filesystem::path& working_dir);

}  // namespace zuv::config
