#pragma once
#include "gateway/routers/route.hpp"

namespace zuv::gateway::routers {
// The navigation manager's commands; GetCurrentCommand has no route.
extern const RouteGroup nav_routes;
}  // namespace zuv::gateway::routers
