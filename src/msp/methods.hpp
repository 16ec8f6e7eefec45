#pragma once
// The 41 methods of MspService, in the order of the service definition: for each, its name, its
// MSP code and how its payload is read or built. Routing, tests and tools all walk this one table.

#include <cstdint>
#include <string_view>
#include <tuple>

#include "msp.pb.h"
#include "msp/payload/commands.hpp"
#include "msp/payload/reads.hpp"

namespace zuv::msp {

// A read: one GET of `code`, its reply payload parsed into `Reply`.
template <class Reply>
struct Read {
    using Request = GetDataRequest;
    using Response = Reply;
    std::string_view name;
    std::uint16_t code;
    payload::Parsed<Reply> (*parse)(payload::Bytes);
    // Answer to a failed exchange; empty: the daemon's own text, or "Unknown error".
    std::string_view failed_text = {};
};

// When a command's answer is given.
enum class Answer : std::uint8_t {
    queued,   // as soon as the daemon has the command
    written,  // once the daemon has written the frame to the link
};

// A command: its request checked and built into the payload of one SET of `code`.
template <class Req>
struct Command {
    using Request = Req;
    using Response = SetDataStatus;
    std::string_view name;
    std::uint16_t code;
    payload::Built (*build)(const Req&);
    Answer answer = Answer::queued;
};

// The RC command: a command that also becomes what `GetLastSendRC` answers.
struct RcCommand {
    using Request = SetRawRC;
    using Response = SetDataStatus;
    std::string_view name;
    std::uint16_t code;
    payload::Built (*build)(const SetRawRC&);
};

// Answered from the channels of the last RC command sent; no traffic to the flight controller.
struct LastSentRc {
    using Request = GetDataRequest;
    using Response = RC;
    std::string_view name;
};

namespace codes {
inline constexpr std::uint16_t board_info = 4;
inline constexpr std::uint16_t bus_send = 0x3000;
inline constexpr std::uint16_t bus_read = 0x3001;
}  // namespace codes

inline constexpr auto kMethods = std::tuple{
    Read<ApiVersion>{"GetApiVersion", 1, payload::api_version},
    Read<FCVersion>{"GetFCVersion", 3, payload::fc_version},
    Read<BoardInfo>{"GetBoardInfo", codes::board_info, payload::board_info},
    Read<BuildInfo>{"GetBuildInfo", 5, payload::build_info},
    Read<Name>{"GetName", 10, payload::name},
    Read<NavPoshold>{"GetNavPoshold", 12, payload::nav_poshold},
    Read<LedColors>{"GetLedColors", 46, payload::led_colors},
    Read<LedStripConfig>{"GetLedStripConfig", 48, payload::led_strip_config},
    Read<SonarAltitude>{"GetSonarAltitude", 58, payload::sonar_altitude},
    Read<Status>{"GetStatus", 101, payload::status},
    Read<RawImu>{"GetImuData", 102, payload::raw_imu},
    Read<Motor>{"GetMotor", 104, payload::motor},
    Read<RC>{"GetRC", 105, payload::rc},
    Read<Attitude>{"GetAttitude", 108, payload::attitude},
    Read<Altitude>{"GetAltitude", 109, payload::altitude},
    Read<Analog>{"GetAnalog", 110, payload::analog},
    Read<NavStatus>{"GetNavStatus", 121, payload::nav_status},
    Read<LedStripModeColors>{"GetLedStripModeColor", 127, payload::led_strip_mode_colors},
    Read<BatteryState>{"GetBatteryState", 130, payload::battery_state},
    Read<StatusEx>{"GetStatusEx", 150, payload::status_ex},
    Read<SensorStatus>{"GetSensorStatus", 151, payload::sensor_status},
    Read<UID>{"GetUID", 160, payload::uid},
    Read<SensorRangefinderV2>{"GetSensorRangefinderV2", 0x1F01, payload::sensor_rangefinder_v2},
    Read<SensorOpticFlowV2>{"GetSensorOpticFlowV2", 0x1F02, payload::sensor_optic_flow_v2},
    Read<SensorBarometerV2>{"GetSensorBarometerV2", 0x1F05, payload::sensor_barometer_v2},
    Read<InavOpticalFlowV2>{"GetInavOpticalFlowV2", 0x2001, payload::inav_optical_flow_v2},
    Read<InavAnalogV2>{"GetInavAnalogV2", 0x2002, payload::inav_analog_v2},
    Read<InavFullLocalPoseV2>{"GetInavFullLocalPoseV2", 0x2220, payload::inav_full_local_pose_v2},
    Read<Position>{"GetPosition", 222, payload::position},
    Read<Velocity>{"GetVelocity", 223, payload::velocity},
    LastSentRc{"GetLastSendRC"},
    // The bus client pauses between a write and its read, which only separates them on the
    // wire if the write is answered once it is on the link.
    Command<DxlRawMessage>{"DxlSendMessage", codes::bus_send, payload::bus_send, Answer::written},
    Read<DxlRawMessage>{"DxlReadMessage", codes::bus_read, payload::bus_read, "DXL read failed"},
    Command<SetName>{"SetNameCmd", 11, payload::set_name},
    Command<SetLedColors>{"SetLedColorsCmd", 47, payload::set_led_colors},
    Command<SetLedStripConfig>{"SetLedStripConfigCmd", 49, payload::set_led_strip_config},
    Command<Reboot>{"SetRebootCmd", 68, payload::reboot},
    RcCommand{"SetRawRCCmd", 200, payload::set_raw_rc},
    Command<SetHead>{"SetHeadCmd", 211, payload::set_head},
    Command<SetMotor>{"SetMotorCmd", 214, payload::set_motor},
    Command<SetLedStripModeColor>{"SetLedStripModeColorCmd", 221, payload::set_led_strip_mode_color},
};

static_assert(std::tuple_size_v<decltype(kMethods)> == 41);

// Calls `f(row)` for every method, in table order.
template <class F>
constexpr void for_each_method(F&& f) {
    std::apply([&](const auto&... row) { (f(row), ...); }, kMethods);
}

}  // namespace zuv::msp
