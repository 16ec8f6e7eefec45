/*
 * Declares the navigation manager's six command routes, all POST under
 * "/zuv-api/gateway/nav/cmd/", each replying with NavStatusResponse.
 */
#include "gateway/routers/nav_routes.hpp"

#include "nav.pb.h"

namespace zuv::gateway::routers {

namespace {

using namespace zuv::nav;

// Takeoff and altitude both read their body into AltitudeData, so the same JSON shape fits both
// paths.
constexpr RouteRow rows[] = {
    {Verb::Post, "/cmd/takeoff", "CommandTakeoff", message<AltitudeData>, message<NavStatusResponse>},
    {Verb::Post, "/cmd/land", "CommandLand", message<Land>, message<NavStatusResponse>},
    {Verb::Post, "/cmd/move", "CommandMove", message<Vector3>, message<NavStatusResponse>},
    {Verb::Post, "/cmd/velocity", "CommandVelocity", message<Vector2>, message<NavStatusResponse>},
    {Verb::Post, "/cmd/altitude", "CommandAltitude", message<AltitudeData>, message<NavStatusResponse>},
    {Verb::Post, "/cmd/yaw", "CommandYaw", message<Yaw>, message<NavStatusResponse>},
};

}  // namespace

const RouteGroup nav_routes{"/zuv-api/gateway/nav", "zuv.nav.NavigationManager",
                            "zuv_api_gateway::routers::nav_routers", Backend::Nav, rows};

}  // namespace zuv::gateway::routers
