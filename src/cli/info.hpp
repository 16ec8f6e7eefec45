#pragma once
// `config info FIELD`: one field's description and built-in default; for a value its kind and
// its line in config.toml, for a message the kinds of its fields. A path that names nothing is a
// warning, not an error.

#include "cli/schema_tree.hpp"
#include "config/json_value.hpp"
#include "core/error.hpp"

#include <string>
#include <string_view>

namespace zuv::cli {

// What the command prints for `field` ("msp.port": names joined by dots, matched byte for byte),
// taking defaults from the built-in base configuration. Fails, printing nothing, when the defaults
// hold no object member along the path (a path below a repeated field).
core::Result<std::string> info_text(TreeNode tree, std::string_view field);

// The same over given defaults: the JSON form of a `Config`.
core::Result<std::string> info_text(const TreeNode& tree, const config::JsonValue& defaults, std::string_view field);

}  // namespace zuv::cli
