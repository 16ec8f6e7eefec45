#pragma once
#include "gateway/routers/route.hpp"

namespace zuv::gateway::routers {
// The DXL service's 28 rpcs, each a POST route named after it in snake case.
extern const RouteGroup dxl_routes;
}  // namespace zuv::gateway::routers
