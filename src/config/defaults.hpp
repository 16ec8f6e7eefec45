#pragma once
// The built-in configuration: one table of default values, the drone models, and the shared
// read-only default of each model, built once per process on first use.

#include "config.pb.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

namespace zuv::config {

// The drone's address on its own local network: the flight controller, the ESP32 board and the
// camera live there. Nothing on a development machine may connect to it; tests and the
// simulator always write a config.toml that points at loopback.
inline constexpr std::string_view drone_lan_address = "10.213.47.100";

// One built-in value. A path names fields from the root ("msp.grpc.port"); a decimal segment
// selects an element of a repeated message field ("vision.blob.color.0.name").
using DefaultScalar = std::variant<std::string_view, bool, std::int32_t, std::uint32_t, float,
                                   std::span<const std::int32_t>>;
struct DefaultEntry {
    std::string_view path;
    DefaultScalar value;
};

// The base default as a table, every field of every sub-message, in schema order. The base
// default and the command-line tool's view of defaults both come from it.
std::span<const DefaultEntry> default_entries();

enum class DroneModel : std::uint8_t { Wren, Lark, Kestrel, Unknown };

// "Wren", "Lark", "Kestrel", "Unknown".
std::string_view model_name(DroneModel model);

// Exact, byte-for-byte match of the flight controller's board identifier.
DroneModel model_for_board(std::string_view board);

// The base default (the model Unknown, and no model), built on first use.
const Config& default_config();

// The shared read-only default of a model; no model means Unknown.
const Config& model_default(std::optional<DroneModel> model);

// Builds a fresh base default from the table; what default_config() holds.
Config build_default_config();

}  // namespace zuv::config
