/*
 * Maps a board identifier to its fixed capability flags through a three-row table, and decides
 * from optional capabilities whether a service may run.
 */
#include "observer/capabilities.hpp"

#include <array>

namespace zuv::observer {

namespace {

struct BoardRow {
    std::string_view board;
    bool has_navigation, has_vision;
    std::string_view vision_mode;
    bool has_ws_bridge, has_telemetry_relay, has_gpio, has_dxl;
};

// Positional fields follow BoardRow: board, navigation, vision, vision mode, ws bridge, telemetry
// relay, gpio, dxl; e.g. VLD7 has gpio and dxl but no vision and an empty vision mode.
constexpr std::array<BoardRow, 3> kBoards{{
    {"TQ58", true, true, "ws", true, true, false, false},
    {"VLD7", true, false, "", false, false, true, true},
    {"VLD7S", true, true, "http", false, false, false, true},
}};

}  // namespace

Capabilities capabilities_for_board(std::string_view board) {
    for (const auto& row : kBoards) {
        if (row.board == board) {
            return Capabilities{row.has_navigation, row.has_vision, std::string(row.vision_mode), row.has_ws_bridge,
                                row.has_telemetry_relay, row.has_gpio, row.has_dxl};
        }
    }
    return Capabilities{};
}

bool capability_allows(const std::optional<Capabilities>& caps, ServiceId id) {
    if (!caps) return true;
    switch (id) {
        case ServiceId::config:
        case ServiceId::msp:
        case ServiceId::gateway: return true;
        case ServiceId::vision: return caps->has_vision;
        case ServiceId::nav: return caps->has_navigation;
        // The websocket service needs either of the two relay capabilities.
        case ServiceId::websocket: return caps->has_ws_bridge || caps->has_telemetry_relay;
        case ServiceId::gpio: return caps->has_gpio;
        case ServiceId::dxl: return caps->has_dxl;
    }
    // Reached only for a ServiceId outside the listed cases.
    return false;
}

}  // namespace zuv::observer
