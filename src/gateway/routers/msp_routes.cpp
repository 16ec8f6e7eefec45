#include "gateway/routers/msp_routes.hpp"

#include "msp.pb.h"

namespace zuv::gateway::routers {

namespace {

// To add a route, add one row here, in registration order; nothing else changes (the router,
// 404/405/HEAD/OPTIONS, body extraction, the call, the JSON reply and the "gRPC: {}" log line
// all come from the row). A read sends the empty GetDataRequest, a command reads its body:
//   {Verb::Get, "/attitude", "GetAttitude", message<msp::GetDataRequest>, message<msp::Attitude>},
//   {Verb::Post, "/cmd/head", "SetHeadCmd", message<msp::SetHead>, message<msp::SetDataStatus>},
constexpr std::span<const RouteRow> rows{};

}  // namespace

const RouteGroup msp_routes{"/zuv-api/gateway/msp", "zuv.msp.MspService", "zuv_api_gateway::routers::msp_routers",
                            Backend::Msp, rows};

}  // namespace zuv::gateway::routers
