/*
 * Turns each flight-controller reply payload into its reply record. Most readers describe the
 * reply as a compile-time table of field reads. Each read names a wire type, a byte offset and the
 * record's setter, and the table goes with a length and an error text to Fixed, whose call checks
 * the payload and fills the record. List replies hand a per-entry table and a stride to entries
 * instead. Board info, name, RC, motors and bus data are filled by hand, and no reader keeps state
 * between calls beyond its constant table.
 */
#include "msp/payload/reads.hpp"

#include <utility>

#include "msp/payload/commands.hpp"
#include "msp/payload/led_word.hpp"

namespace zuv::msp::payload {
namespace {

// The first eleven bytes of the extended status are the plain status.
template <class M>
constexpr std::array<FieldRead<M>, 5> status_head() {
    // Templated on the record so Status and StatusEx share one table; it needs only that M has
    // these five setters. Offsets run 0, 2, 4, 6 and 10, so the one-byte profile at 10 ends the
    // head at byte 11, where status_ex continues.
    return {at<u16, 0, &M::set_cycle_time>(), at<u16, 2, &M::set_i2c_errors>(),
            at<u16, 4, &M::set_sensor_status>(), at<u32, 6, &M::set_active_modes_low>(),
            at<u8, 10, &M::set_profile>()};
}

// Concatenates two field tables at compile time, keeping a's reads first and then b's; for
// status_ex, A is 5 and B is 3, giving an 8-entry table.
template <class M, std::size_t A, std::size_t B>
constexpr std::array<FieldRead<M>, A + B> join(const std::array<FieldRead<M>, A>& a,
                                               const std::array<FieldRead<M>, B>& b) {
    // Value-initialised first because the loops then assign into every slot, which requires
    // FieldRead to be default-constructible and assignable in a constant expression.
    std::array<FieldRead<M>, A + B> out{};
    for (std::size_t i = 0; i < A; ++i) out[i] = a[i];
    for (std::size_t i = 0; i < B; ++i) out[A + i] = b[i];
    return out;
}

// A run of unsigned 16-bit values; an odd last byte is ignored.
template <class List>
void u16_values(Bytes p, List& list) {
    // The test at + 2 <= size keeps both bytes in range: a 7-byte payload yields values from
    // offsets 0, 2 and 4, and an empty payload adds nothing. List is any repeated field with Add.
    for (std::size_t at = 0; at + 2 <= p.size(); at += 2) list.Add(u16_at(p, at));
}

}  // namespace

// Status, position and velocity ------------------------------------------------------------

Parsed<Status> status(Bytes p) {
    // static constexpr builds the table once at compile time; every call shares it and only the
    // payload varies.
    static constexpr Fixed layout{11, "Invalid status data length", status_head<Status>()};
    return layout(p);
}

Parsed<StatusEx> status_ex(Bytes p) {
    // Eleven head bytes plus cpu load at 11-12, arming flags at 13-14 and the calibration axis
    // byte at 15 make up the 16 bytes checked here.
    static constexpr Fixed layout{
        16, "Invalid status ex data length",
        join(status_head<StatusEx>(),
             std::array{at<u16, 11, &StatusEx::set_cpu_load>(), at<u16, 13, &StatusEx::set_arming_flags>(),
                        at<u8, 15, &StatusEx::set_acc_calib_axis_flags>()})};
    return layout(p);
}

Parsed<Position> position(Bytes p) {
    // The three coordinates are consecutive signed 32-bit words at 0, 4 and 8; the last template
    // argument is the scale given to scaled_i32, 100000 here against 1000 for velocity.
    static constexpr Fixed layout{12, "Invalid position data length",
                                  std::array{scaled_i32<0, &Position::set_x, 100000>(),
                                             scaled_i32<4, &Position::set_y, 100000>(),
                                             scaled_i32<8, &Position::set_z, 100000>()}};
    return layout(p);
}

Parsed<Velocity> velocity(Bytes p) {
    static constexpr Fixed layout{12, "Invalid velocity data length",
                                  std::array{scaled_i32<0, &Velocity::set_x, 1000>(),
                                             scaled_i32<4, &Velocity::set_y, 1000>(),
                                             scaled_i32<8, &Velocity::set_z, 1000>()}};
    return layout(p);
}

// Identity and board -----------------------------------------------------------------------

Parsed<ApiVersion> api_version(Bytes p) {
    static constexpr Fixed layout{3, "Invalid API version data length",
                                  std::array{at<u8, 0, &ApiVersion::set_msp_protocol_version>(),
                                             at<u8, 1, &ApiVersion::set_api_version_major>(),
                                             at<u8, 2, &ApiVersion::set_api_version_minor>()}};
    return layout(p);
}

Parsed<FCVersion> fc_version(Bytes p) {
    static constexpr Fixed layout{3, "Invalid FC version data length",
                                  std::array{at<u8, 0, &FCVersion::set_fc_version_major>(),
                                             at<u8, 1, &FCVersion::set_fc_version_minor>(),
                                             at<u8, 2, &FCVersion::set_fc_version_patch>()}};
    return layout(p);
}

// INAV sends 4 + 2 + 1 + 1 + 1 bytes and then exactly n bytes of target name, so the floor is
// nine bytes plus the declared name; a short name must not make the board unreadable.
Parsed<BoardInfo> board_info(Bytes p) {
    // Parsed in two stages: Fixed reads the nine-byte head, including the name length at byte 8,
    // and only after that succeeds is the variable-length name taken from the rest.
    static constexpr Fixed head{9, "Invalid board info data length",
                                std::array{at<text(4), 0, &BoardInfo::mutable_board_identifier>(),
                                           at<u16, 4, &BoardInfo::set_hardware_revision>(),
                                           at<u8, 6, &BoardInfo::set_osd_support>(),
                                           at<u8, 7, &BoardInfo::set_comm_capabilities>(),
                                           at<u8, 8, &BoardInfo::set_target_name_length>()}};
    auto info = head(p);
    if (!info) return info;
    // Byte 8 is read only after head has accepted the payload. Example: a 12-byte payload with n =
    // 3 takes bytes 9 to 11 as the name; with n = 5 it fails, since 14 exceeds 12. Bytes past 9 +
    // n are ignored.
    const std::size_t n = p[8];
    if (9 + n > p.size()) return std::unexpected(std::string("target_name_length exceeds data"));
    // lossy_utf8 substitutes U+FFFD for ill-formed bytes rather than failing, so a corrupt name
    // never rejects the reply.
    info->set_target_name(lossy_utf8(p.subspan(9, n)));
    return info;
}

Parsed<BuildInfo> build_info(Bytes p) {
    // Three fixed-width text fields back to back: 11 bytes of date at 0, 8 of time at 11 and 7 of
    // revision at 19, totalling 26.
    static constexpr Fixed layout{26, "Invalid build info data length",
                                  std::array{at<text(11), 0, &BuildInfo::mutable_build_date>(),
                                             at<text(8), 11, &BuildInfo::mutable_build_time>(),
                                             at<text(7), 19, &BuildInfo::mutable_git_revision>()}};
    return layout(p);
}

Parsed<Name> name(Bytes p) {
    // No length check: any payload, empty included, becomes the craft name, so this reader never
    // fails.
    Name n;
    n.set_craft_name(lossy_utf8(p));
    return n;
}

Parsed<UID> uid(Bytes p) {
    static constexpr Fixed layout{12, "Invalid UID data length",
                                  std::array{at<u32, 0, &UID::set_uid0>(), at<u32, 4, &UID::set_uid1>(),
                                             at<u32, 8, &UID::set_uid2>()}};
    return layout(p);
}

// Attitude, altitude, IMU, power and sensor health ----------------------------------------

Parsed<Attitude> attitude(Bytes p) {
    static constexpr Fixed layout{6, "Invalid attitude data length",
                                  std::array{at<i16, 0, &Attitude::set_roll>(), at<i16, 2, &Attitude::set_pitch>(),
                                             at<i16, 4, &Attitude::set_yaw>()}};
    return layout(p);
}

Parsed<Altitude> altitude(Bytes p) {
    // Mixed widths: a 32-bit estimate at 0, a 16-bit variometer at 4 and a 32-bit baro value at 6,
    // ending at byte 10.
    static constexpr Fixed layout{10, "Invalid altitude data length",
                                  std::array{at<i32, 0, &Altitude::set_estimated_altitude>(),
                                             at<i16, 4, &Altitude::set_variometer>(),
                                             at<i32, 6, &Altitude::set_baro_altitude>()}};
    return layout(p);
}

Parsed<RawImu> raw_imu(Bytes p) {
    static constexpr Fixed layout{
        18, "Invalid IMU data length",
        std::array{at<i16, 0, &RawImu::set_acc_x>(), at<i16, 2, &RawImu::set_acc_y>(),
                   at<i16, 4, &RawImu::set_acc_z>(), at<i16, 6, &RawImu::set_gyro_x>(),
                   at<i16, 8, &RawImu::set_gyro_y>(), at<i16, 10, &RawImu::set_gyro_z>(),
                   at<i16, 12, &RawImu::set_mag_x>(), at<i16, 14, &RawImu::set_mag_y>(),
                   at<i16, 16, &RawImu::set_mag_z>()}};
    return layout(p);
}

Parsed<Analog> analog(Bytes p) {
    // vbat is a single byte at 0, so the three 16-bit fields start at the odd offsets 1, 3 and 5.
    static constexpr Fixed layout{7, "Invalid analog data length",
                                  std::array{at<u8, 0, &Analog::set_vbat>(), at<u16, 1, &Analog::set_mah_drawn>(),
                                             at<u16, 3, &Analog::set_rssi>(), at<u16, 5, &Analog::set_amperage>()}};
    return layout(p);
}

Parsed<BatteryState> battery_state(Bytes p) {
    static constexpr Fixed layout{
        11, "Invalid battery state data length",
        std::array{at<u8, 0, &BatteryState::set_cell_count>(), at<u16, 1, &BatteryState::set_capacity>(),
                   at<u8, 3, &BatteryState::set_vbat_scaled>(), at<u16, 4, &BatteryState::set_mah_drawn>(),
                   at<i16, 6, &BatteryState::set_amperage>(), at<u8, 8, &BatteryState::set_battery_state>(),
                   at<u16, 9, &BatteryState::set_vbat_actual>()}};
    return layout(p);
}

Parsed<SonarAltitude> sonar_altitude(Bytes p) {
    static constexpr Fixed layout{4, "Invalid sonar altitude data length",
                                  std::array{at<i32, 0, &SonarAltitude::set_rangefinder_altitude>()}};
    return layout(p);
}

Parsed<SensorStatus> sensor_status(Bytes p) {
    // One status byte per sensor, in wire order, at bytes 0 through 8.
    static constexpr Fixed layout{
        9, "Invalid sensor status data length",
        std::array{at<u8, 0, &SensorStatus::set_overall_health>(), at<u8, 1, &SensorStatus::set_gyro_status>(),
                   at<u8, 2, &SensorStatus::set_acc_status>(), at<u8, 3, &SensorStatus::set_mag_status>(),
                   at<u8, 4, &SensorStatus::set_baro_status>(), at<u8, 5, &SensorStatus::set_gps_status>(),
                   at<u8, 6, &SensorStatus::set_rangefinder_status>(), at<u8, 7, &SensorStatus::set_pitot_status>(),
                   at<u8, 8, &SensorStatus::set_optflow_status>()}};
    return layout(p);
}

// RC channels and motors -------------------------------------------------------------------

Parsed<RC> rc(Bytes p) {
    RC reply;
    // Every complete 16-bit value becomes a channel, and count is taken after the fill.
    u16_values(p, *reply.mutable_rc_channels());
    const int count = reply.rc_channels_size();
    // Four channels are required before the swap below, since SwapElements(2, 3) needs indexes 2
    // and 3 to exist; a 6-byte payload gives three channels and is refused.
    if (count < 4) {
        return std::unexpected(fewer_channels_text(static_cast<std::size_t>(count)));
    }
    // The firmware reports throttle and yaw in the opposite order to the one clients use.
    reply.mutable_rc_channels()->SwapElements(2, 3);
    return reply;
}

Parsed<Motor> motor(Bytes p) {
    Motor reply;
    // Unlike rc, there is no minimum: an empty payload gives a record with no motors.
    u16_values(p, *reply.mutable_motors());
    return reply;
}

// MSP v2 sensors ---------------------------------------------------------------------------

Parsed<SensorRangefinderV2> sensor_rangefinder_v2(Bytes p) {
    static constexpr Fixed layout{5, "Invalid sensor rangefinder data length",
                                  std::array{at<u8, 0, &SensorRangefinderV2::set_quality>(),
                                             at<i32, 1, &SensorRangefinderV2::set_distancemm>()}};
    return layout(p);
}

Parsed<SensorOpticFlowV2> sensor_optic_flow_v2(Bytes p) {
    static constexpr Fixed layout{9, "Invalid optical flow data length",
                                  std::array{at<u8, 0, &SensorOpticFlowV2::set_quality>(),
                                             at<i32, 1, &SensorOpticFlowV2::set_motionx>(),
                                             at<i32, 5, &SensorOpticFlowV2::set_motiony>()}};
    return layout(p);
}

Parsed<SensorBarometerV2> sensor_barometer_v2(Bytes p) {
    static constexpr Fixed layout{13, "Invalid barometer data length",
                                  std::array{at<u8, 0, &SensorBarometerV2::set_instance>(),
                                             at<u32, 1, &SensorBarometerV2::set_timems>(),
                                             at<f32, 5, &SensorBarometerV2::set_pressurepa>(),
                                             at<i32, 9, &SensorBarometerV2::set_temp>()}};
    return layout(p);
}

Parsed<InavOpticalFlowV2> inav_optical_flow_v2(Bytes p) {
    static constexpr Fixed layout{9, "Invalid INAV optical flow data data length",
                                  std::array{at<u8, 0, &InavOpticalFlowV2::set_quality>(),
                                             at<i16, 1, &InavOpticalFlowV2::set_flow_rate_x>(),
                                             at<i16, 3, &InavOpticalFlowV2::set_flow_rate_y>(),
                                             at<i16, 5, &InavOpticalFlowV2::set_body_rate_x>(),
                                             at<i16, 7, &InavOpticalFlowV2::set_body_rate_y>()}};
    return layout(p);
}

// RSSI was added to the message later: older firmware sends 19 bytes, and then it reads 0.
Parsed<InavAnalogV2> inav_analog_v2(Bytes p) {
    // The checked length, 19, covers bytes 0 to 18; the rssi read at byte 19 lies just past it.
    static constexpr Fixed layout{
        19, "Invalid INAV analog data length",
        std::array{at<u8, 0, &InavAnalogV2::set_battery_flags>(), at<u16, 1, &InavAnalogV2::set_vbat>(),
                   at<i16, 3, &InavAnalogV2::set_amperage>(), at<u32, 5, &InavAnalogV2::set_powerdraw>(),
                   at<u32, 9, &InavAnalogV2::set_mah_drawn>(), at<u32, 13, &InavAnalogV2::set_mwh_drawn>(),
                   at<u8, 17, &InavAnalogV2::set_remaining_capacity>(),
                   at<u8, 18, &InavAnalogV2::set_percentage_remaining>(), at<u8, 19, &InavAnalogV2::set_rssi>()}};
    return layout(p);
}

Parsed<InavFullLocalPoseV2> inav_full_local_pose_v2(Bytes p) {
    using P = InavFullLocalPoseV2;
    // The three attitude angles are 16-bit values at 0 to 4. From offset 6, each axis pairs a
    // 32-bit position with a 16-bit velocity, 6 bytes per axis, ending at byte 24.
    static constexpr Fixed layout{
        24, "Invalid inav full local pose data length",
        std::array{at<i16, 0, &P::set_roll>(), at<i16, 2, &P::set_pitch>(), at<i16, 4, &P::set_yaw>(),
                   at<i32, 6, &P::set_local_position_north>(), at<i16, 10, &P::set_local_velocity_north>(),
                   at<i32, 12, &P::set_local_position_east>(), at<i16, 16, &P::set_local_velocity_east>(),
                   at<i32, 18, &P::set_local_position_up>(), at<i16, 22, &P::set_local_velocity_up>()}};
    return layout(p);
}

// LED strip --------------------------------------------------------------------------------

Parsed<LedColors> led_colors(Bytes p) {
    // One colour entry: hue in bytes 0-1, saturation at 2 and value at 3. entries is given a
    // 4-byte stride and add_colors as the per-entry adder.
    static constexpr std::array entry{at<u16, 0, &LedColor::set_hue>(), at<u8, 2, &LedColor::set_saturation>(),
                                      at<u8, 3, &LedColor::set_value>()};
    return entries(p, 4, "Invalid led colors data length", entry, &LedColors::add_colors);
}

Parsed<LedStripConfig> led_strip_config(Bytes p) {
    static constexpr std::array entry{
        FieldRead<LedStrip>{4, [](LedStrip& led, Bytes e) { read_led_word(u32_at(e, 0), led); }}};
    return entries(p, 4, "Invalid LED strip config data length", entry, &LedStripConfig::add_leds);
}

Parsed<LedStripModeColors> led_strip_mode_colors(Bytes p) {
    static constexpr std::array entry{at<u8, 0, &LedModeColor::set_mode_index>(),
                                      at<u8, 1, &LedModeColor::set_direction_or_special_index>(),
                                      at<u8, 2, &LedModeColor::set_color_index>()};
    // Three one-byte fields per mode colour, so the stride passed to entries is 3.
    return entries(p, 3, "Invalid LED strip mode color data length", entry, &LedStripModeColors::add_mode_color);
}

// Navigation -------------------------------------------------------------------------------

Parsed<NavStatus> nav_status(Bytes p) {
    // Five single bytes, then the 16-bit target heading at 5, making 7.
    static constexpr Fixed layout{
        7, "Invalid nav status data length",
        std::array{at<u8, 0, &NavStatus::set_nav_mode>(), at<u8, 1, &NavStatus::set_nav_state>(),
                   at<u8, 2, &NavStatus::set_active_wp_action>(), at<u8, 3, &NavStatus::set_active_wp_number>(),
                   at<u8, 4, &NavStatus::set_nav_error>(), at<u16, 5, &NavStatus::set_target_heading>()}};
    return layout(p);
}

Parsed<NavPoshold> nav_poshold(Bytes p) {
    // Offsets: control mode byte at 0, four 16-bit limits at 1, 3, 5 and 7, two bytes at 9 and 10,
    // and hover throttle at 11, totalling 13.
    static constexpr Fixed layout{
        13, "Invalid nav poshold data length",
        std::array{at<u8, 0, &NavPoshold::set_user_control_mode>(), at<u16, 1, &NavPoshold::set_max_auto_speed>(),
                   at<u16, 3, &NavPoshold::set_max_auto_climb_rate>(),
                   at<u16, 5, &NavPoshold::set_max_manual_speed>(),
                   at<u16, 7, &NavPoshold::set_max_manual_climb_rate>(),
                   at<u8, 9, &NavPoshold::set_mc_max_bank_angle>(),
                   at<u8, 10, &NavPoshold::set_mc_alt_hold_throttle_type>(),
                   at<u16, 11, &NavPoshold::set_mc_hover_throttle>()}};
    return layout(p);
}

// Add-on bus -------------------------------------------------------------------------------

Parsed<DxlRawMessage> bus_read(Bytes p) {
    DxlRawMessage reply;
    // The bytes are copied verbatim into the data field; the cast is needed because the field is a
    // std::string of char. There is no length check, so an empty payload gives empty data.
    reply.mutable_data()->assign(reinterpret_cast<const char*>(p.data()), p.size());
    return reply;
}

}  // namespace zuv::msp::payload
