#pragma once
#include "gateway/routers/route.hpp"

namespace zuv::gateway::routers {
// The MSP service's reads (GET, empty GetDataRequest) and commands (POST).
extern const RouteGroup msp_routes;
}  // namespace zuv::gateway::routers
