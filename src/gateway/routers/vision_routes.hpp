#pragma once
#include "gateway/routers/route.hpp"

namespace zuv::gateway::routers {
// The vision manager's five reads, all GET with the empty GetVisDataRequest.
extern const RouteGroup vision_routes;
}  // namespace zuv::gateway::routers
