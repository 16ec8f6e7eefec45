#pragma once
// What the selected drone offers, and which services that lets run.

#include "observer/service_table.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace zuv::observer {

// The registry's record of the drone's capabilities (the fields of the DroneCapabilities reply).
struct Capabilities {
    bool has_navigation = false;
    bool has_vision = false;
    std::string vision_mode;
    bool has_ws_bridge = false;
    bool has_telemetry_relay = false;
    bool has_gpio = false;
    bool has_dxl = false;

    bool operator==(const Capabilities&) const = default;
};

// Exact match on the board identifier; any other board, the empty one included, offers nothing.
Capabilities capabilities_for_board(std::string_view board);

// Whether the drone lets the service run. Before a selection (no capabilities) everything may.
bool capability_allows(const std::optional<Capabilities>& caps, ServiceId id);

}  // namespace zuv::observer
