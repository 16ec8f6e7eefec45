#pragma once
// Reply payload → reply record, one function per reply of the flight controller. Each refuses a
// payload it cannot read with the reply's own text; the caller answers that as Internal.

#include "msp.pb.h"
#include "msp/payload/layout.hpp"

namespace zuv::msp::payload {

// Status, position and velocity.
Parsed<Status> status(Bytes p);
Parsed<StatusEx> status_ex(Bytes p);
Parsed<Position> position(Bytes p);
Parsed<Velocity> velocity(Bytes p);

// Identity and board.
Parsed<ApiVersion> api_version(Bytes p);
Parsed<FCVersion> fc_version(Bytes p);
Parsed<BoardInfo> board_info(Bytes p);
Parsed<BuildInfo> build_info(Bytes p);
Parsed<Name> name(Bytes p);
Parsed<UID> uid(Bytes p);

// Attitude, altitude, IMU, power and sensor health.
Parsed<Attitude> attitude(Bytes p);
Parsed<Altitude> altitude(Bytes p);
Parsed<RawImu> raw_imu(Bytes p);
Parsed<Analog> analog(Bytes p);
Parsed<BatteryState> battery_state(Bytes p);
Parsed<SonarAltitude> sonar_altitude(Bytes p);
Parsed<SensorStatus> sensor_status(Bytes p);

// RC channels and motors.
Parsed<RC> rc(Bytes p);
Parsed<Motor> motor(Bytes p);

// MSP v2 sensors.
Parsed<SensorRangefinderV2> sensor_rangefinder_v2(Bytes p);
Parsed<SensorOpticFlowV2> sensor_optic_flow_v2(Bytes p);
Parsed<SensorBarometerV2> sensor_barometer_v2(Bytes p);
Parsed<InavOpticalFlowV2> inav_optical_flow_v2(Bytes p);
Parsed<InavAnalogV2> inav_analog_v2(Bytes p);
Parsed<InavFullLocalPoseV2> inav_full_local_pose_v2(Bytes p);

// LED strip.
Parsed<LedColors> led_colors(Bytes p);
Parsed<LedStripConfig> led_strip_config(Bytes p);
Parsed<LedStripModeColors> led_strip_mode_colors(Bytes p);

// Navigation.
Parsed<NavStatus> nav_status(Bytes p);
Parsed<NavPoshold> nav_poshold(Bytes p);

// Add-on bus: the payload whole.
Parsed<DxlRawMessage> bus_read(Bytes p);

}  // namespace zuv::msp::payload
