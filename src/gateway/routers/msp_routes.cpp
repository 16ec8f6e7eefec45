/*
 * Declares the MSP backend's route table: 24 GET reads and 8 POST commands under "/cmd/". Each
 * read sends the empty GetDataRequest, since a GET request has no body read into it. Each
 * command's JSON body is read into its own message, and all commands reply with SetDataStatus.
 * build_router prefixes each path with "/zuv-api/gateway/msp", forms "/zuv.msp.MspService/" plus
 * the rpc name and binds the MSP client. A read and its command use different paths, such as
 * "/name" and "/cmd/name", so the router keeps both. Unlike the DXL routes, these do not list
 * allow on OPTIONS.
 */
#include "gateway/routers/msp_routes.hpp"

#include "msp.pb.h"

namespace zuv::gateway::routers {

namespace {

using namespace zuv::msp;

// One row per route, in registration order. A read sends the empty GetDataRequest; a command
// reads its body into the rpc's request message. Nine rpcs have no route: the v2 sensor reads,
// GetLastSendRC and the add-on bus passthrough.
constexpr RouteRow rows[] = {
    {Verb::Get, "/api_version", "GetApiVersion", message<GetDataRequest>, message<ApiVersion>},
    {Verb::Get, "/fc_version", "GetFCVersion", message<GetDataRequest>, message<FCVersion>},
    {Verb::Get, "/board_info", "GetBoardInfo", message<GetDataRequest>, message<BoardInfo>},
    {Verb::Get, "/build_info", "GetBuildInfo", message<GetDataRequest>, message<BuildInfo>},
    {Verb::Get, "/name", "GetName", message<GetDataRequest>, message<Name>},
    {Verb::Get, "/nav_poshold", "GetNavPoshold", message<GetDataRequest>, message<NavPoshold>},
    {Verb::Get, "/led_colors", "GetLedColors", message<GetDataRequest>, message<LedColors>},
    {Verb::Get, "/led_strip_config", "GetLedStripConfig", message<GetDataRequest>, message<LedStripConfig>},
    {Verb::Get, "/sonar_altitude", "GetSonarAltitude", message<GetDataRequest>, message<SonarAltitude>},
    {Verb::Get, "/status", "GetStatus", message<GetDataRequest>, message<Status>},
    {Verb::Get, "/imu", "GetImuData", message<GetDataRequest>, message<RawImu>},
    {Verb::Get, "/motor", "GetMotor", message<GetDataRequest>, message<Motor>},
    {Verb::Get, "/rc", "GetRC", message<GetDataRequest>, message<RC>},
    {Verb::Get, "/attitude", "GetAttitude", message<GetDataRequest>, message<Attitude>},
    {Verb::Get, "/altitude", "GetAltitude", message<GetDataRequest>, message<Altitude>},
    {Verb::Get, "/analog", "GetAnalog", message<GetDataRequest>, message<Analog>},
    {Verb::Get, "/nav_status", "GetNavStatus", message<GetDataRequest>, message<NavStatus>},
    {Verb::Get, "/led_strip_mode_color", "GetLedStripModeColor", message<GetDataRequest>, message<LedStripModeColors>},
    {Verb::Get, "/battery_state", "GetBatteryState", message<GetDataRequest>, message<BatteryState>},
    {Verb::Get, "/status_ex", "GetStatusEx", message<GetDataRequest>, message<StatusEx>},
    {Verb::Get, "/sensor_status", "GetSensorStatus", message<GetDataRequest>, message<SensorStatus>},
    {Verb::Get, "/uid", "GetUID", message<GetDataRequest>, message<UID>},
    {Verb::Get, "/position", "GetPosition", message<GetDataRequest>, message<Position>},
    {Verb::Get, "/velocity", "GetVelocity", message<GetDataRequest>, message<Velocity>},
    {Verb::Post, "/cmd/name", "SetNameCmd", message<SetName>, message<SetDataStatus>},
    {Verb::Post, "/cmd/led_colors", "SetLedColorsCmd", message<SetLedColors>, message<SetDataStatus>},
    {Verb::Post, "/cmd/led_strip_config", "SetLedStripConfigCmd", message<SetLedStripConfig>, message<SetDataStatus>},
    {Verb::Post, "/cmd/reboot", "SetRebootCmd", message<Reboot>, message<SetDataStatus>},
    {Verb::Post, "/cmd/raw_rc", "SetRawRCCmd", message<SetRawRC>, message<SetDataStatus>},
    {Verb::Post, "/cmd/head", "SetHeadCmd", message<SetHead>, message<SetDataStatus>},
    {Verb::Post, "/cmd/motor", "SetMotorCmd", message<SetMotor>, message<SetDataStatus>},
    {Verb::Post, "/cmd/led_strip_mode_color", "SetLedStripModeColorCmd", message<SetLedStripModeColor>, message<SetDataStatus>},
};

}  // namespace

// Example: GET or HEAD "/zuv-api/gateway/msp/battery_state" calls
// "/zuv.msp.MspService/GetBatteryState", and a POST there gets 405 with allow: GET,HEAD.
const RouteGroup msp_routes{"/zuv-api/gateway/msp", "zuv.msp.MspService", "zuv_api_gateway::routers::msp_routers",
                            Backend::Msp, rows};

}  // namespace zuv::gateway::routers
