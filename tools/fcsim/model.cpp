#include "fcsim/model.hpp"

#include <cmath>
#include <numbers>

namespace zuv::fcsim {
namespace {

constexpr double pi = std::numbers::pi;
constexpr int led_count = 32;
constexpr int mode_color_count = 6 * 6 + 9;  // six modes by six directions, then the special colours

// A slow circle of 20 m radius around a fixed point, at 10 m height, one turn a minute.
struct Pose {
    double north_m, east_m, up_m;
    double v_north, v_east, v_up;  // m/s
    double roll_deg, pitch_deg, yaw_deg;
};

Pose pose_at(double t) {
    const double w = 2 * pi / 60.0;
    const double r = 20.0;
    Pose p{};
    p.north_m = r * std::cos(w * t);
    p.east_m = r * std::sin(w * t);
    p.up_m = 10.0 + 0.5 * std::sin(t / 5.0);
    p.v_north = -r * w * std::sin(w * t);
    p.v_east = r * w * std::cos(w * t);
    p.v_up = 0.1 * std::cos(t / 5.0);
    p.roll_deg = 4.0 * std::sin(t / 3.0);
    p.pitch_deg = -3.0 * std::cos(t / 4.0);
    p.yaw_deg = std::fmod(90.0 + w * t * 180.0 / pi, 360.0);
    return p;
}

int round_to_int(double v) { return static_cast<int>(std::lround(v)); }

}  // namespace

FcModel::FcModel(std::string board_identifier)
    : board_(std::move(board_identifier)),
      boot_(Clock::now()),
      rc_{1500, 1500, 1000, 1500, 1000, 1000, 1000, 1000, 1500, 1500, 1500, 1500, 1500, 1500, 1500, 1500},
      motors_(8, 1000) {
    for (int i = 0; i < 16; ++i) {
        const unsigned hue = static_cast<unsigned>(i * 24 % 360);
        led_colors_.push_back(PayloadWriter().u16(hue).u8(255).u8(i == 0 ? 0 : 255).take());
    }
    for (int i = 0; i < led_count; ++i) {
        // x, y on a 4 x 8 grid, function 0, colour 1, all directions.
        const std::uint32_t x = static_cast<std::uint32_t>(i % 4), y = static_cast<std::uint32_t>(i / 4);
        led_strip_.push_back(y | (x << 4) | (1u << 18) | (0x3Fu << 22));
    }
    for (int i = 0; i < mode_color_count; ++i) {
        const bool special = i >= 36;
        mode_colors_.push_back(PayloadWriter()
                                   .u8(special ? 6 : static_cast<unsigned>(i / 6))
                                   .u8(special ? static_cast<unsigned>(i - 36) : static_cast<unsigned>(i % 6))
                                   .u8(static_cast<unsigned>(i % 16))
                                   .take());
    }
}

double FcModel::seconds() const { return std::chrono::duration<double>(Clock::now() - boot_).count(); }

namespace {
// RC channels in the order MSP_SET_RAW_RC takes them (AETR): throttle third, AUX1 fifth.
constexpr std::size_t rc_throttle = 2;
constexpr std::size_t rc_arm_switch = 4;
constexpr unsigned arm_switch_on_above = 1700;  // the ARM mode's range on AUX1
constexpr unsigned throttle_low_below = 1100;   // INAV's min_check
}  // namespace

void FcModel::follow_arm_switch() {
    const bool switch_on = rc_[rc_arm_switch] > arm_switch_on_above;
    if (!switch_on) {
        armed_ = false;
        arm_switch_blocked_ = false;
    } else if (!armed_ && !arm_switch_blocked_) {
        if (rc_[rc_throttle] < throttle_low_below) {
            armed_ = was_ever_armed_ = true;
        } else {
            arm_switch_blocked_ = true;  // the switch must go off and on again with the throttle low
        }
    }
}

std::uint32_t FcModel::arming_flags() const {
    return (armed_ ? flag_armed : 0) | (was_ever_armed_ ? flag_was_ever_armed : 0) |
           (arm_switch_blocked_ ? flag_blocked_by_arm_switch : 0);
}

std::optional<Bytes> FcModel::read(std::uint16_t code, std::span<const std::uint8_t>) {
    const double t = seconds();
    const Pose p = pose_at(t);
    const double vbat = 16.8 - std::fmod(t, 3600.0) / 3600.0 * 2.0;  // volts, draining over an hour
    const double amps = armed_ ? 12.0 + 2.0 * std::sin(t) : 0.8;
    const unsigned mah = static_cast<unsigned>(t * amps / 3.6) & 0xFFFF;
    PayloadWriter w;
    switch (code) {
        case 1:  // API version
            return w.u8(0).u8(2).u8(5).take();
        case 3:  // firmware version
            return w.u8(7).u8(1).u8(2).take();
        case 4: {  // board
            // The identifier field has four bytes, as on a real flight controller: a longer one is
            // cut, a shorter one padded, so the fields after it stay where a reader looks.
            std::string identifier = board_.substr(0, 4);
            identifier.resize(4, '\0');
            return w.text(identifier).u16(0).u8(2).u8(0).u8(10).text("ZUV_SIM_F7").take();
        }
        case 5:  // build
            return w.text("Dec 12 2026").text("06:00:00").text("5a1f0c3").take();
        case 10:  // craft name
            return w.text(name_).take();
        case 12:  // position hold settings
            return w.u8(1).u16(1000).u16(500).u16(2000).u16(200).u8(30).u8(1).u16(1500).take();
        case 46:
            for (const auto& c : led_colors_) w.text(std::string_view(reinterpret_cast<const char*>(c.data()), c.size()));
            return w.take();
        case 48:
            for (auto word : led_strip_) w.u32(word);
            return w.take();
        case 58:  // rangefinder altitude, cm
            return w.i32(round_to_int(p.up_m * 100)).take();
        case 101:  // status
        case 150: {  // extended status
            w.u16(1000).u16(0).u16(0x1F).u32(armed_ ? 1u : 0u).u8(0);
            if (code == 150) w.u16(static_cast<unsigned>(12 + round_to_int(3 * std::sin(t)))).u16(arming_flags() & 0xFFFF).u8(0);
            return w.take();
        }
        case 102:  // raw IMU
            return w.i16(round_to_int(8 * std::sin(t * 7)))
                .i16(round_to_int(8 * std::cos(t * 5)))
                .i16(512 + round_to_int(4 * std::sin(t * 11)))
                .i16(round_to_int(20 * std::sin(t / 3.0)))
                .i16(round_to_int(15 * std::cos(t / 4.0)))
                .i16(round_to_int(6 * std::cos(t / 60.0 * 2 * pi)))
                .i16(round_to_int(200 * std::cos(p.yaw_deg * pi / 180)))
                .i16(round_to_int(200 * std::sin(p.yaw_deg * pi / 180)))
                .i16(-400)
                .take();
        case 104:
            for (auto m : motors_) w.u16(m);
            return w.take();
        case 105:
            for (auto c : rc_) w.u16(c);
            return w.take();
        case 108:  // attitude: decidegrees, decidegrees, degrees
            return w.i16(round_to_int(p.roll_deg * 10)).i16(round_to_int(p.pitch_deg * 10)).i16(round_to_int(p.yaw_deg)).take();
        case 109:  // altitude, cm and cm/s
            return w.i32(round_to_int(p.up_m * 100)).i16(round_to_int(p.v_up * 100)).i32(round_to_int(p.up_m * 100 + 3)).take();
        case 110:  // analog
            return w.u8(static_cast<unsigned>(vbat * 10)).u16(mah).u16(1023).u16(static_cast<unsigned>(amps * 100)).take();
        case 121:  // navigation status
            return w.u8(armed_ ? 1 : 0).u8(armed_ ? 2 : 0).u8(0).u8(0).u8(0).u16(heading_).take();
        case 127:
            for (const auto& c : mode_colors_) w.text(std::string_view(reinterpret_cast<const char*>(c.data()), c.size()));
            return w.take();
        case 130:  // battery state
            return w.u8(4).u16(5000).u8(static_cast<unsigned>(vbat * 10)).u16(mah).i16(round_to_int(amps * 100)).u8(0)
                .u16(static_cast<unsigned>(vbat * 100))
                .take();
        case 151:  // sensor health: all healthy
            return w.u8(1).u8(1).u8(1).u8(1).u8(1).u8(1).u8(1).u8(0).u8(1).take();
        case 160:  // unique id
            return w.u32(0x5A55560A).u32(0x00C0FFEE).u32(0x20261212).take();
        case 222: {  // position: latitude and longitude in 1e-5 degrees, height in 1e-5 m
            const double lat = 55.751244 + p.north_m / 111320.0;
            const double lon = 37.618423 + p.east_m / (111320.0 * std::cos(55.751244 * pi / 180));
            return w.i32(round_to_int(lat * 1e5)).i32(round_to_int(lon * 1e5)).i32(round_to_int(p.up_m * 1e5)).take();
        }
        case 223:  // velocity, mm/s
            return w.i32(round_to_int(p.v_north * 1000)).i32(round_to_int(p.v_east * 1000)).i32(round_to_int(p.v_up * 1000)).take();
        case 0x1F01:  // rangefinder, mm
            return w.u8(255).i32(round_to_int(p.up_m * 1000)).take();
        case 0x1F02:  // optical flow sensor
            return w.u8(200).i32(round_to_int(p.v_north * 100)).i32(round_to_int(p.v_east * 100)).take();
        case 0x1F05:  // barometer
            return w.u8(0)
                .u32(static_cast<std::uint32_t>(t * 1000))
                .f32(static_cast<float>(101325.0 - p.up_m * 12.0))
                .i32(2150 + round_to_int(20 * std::sin(t / 30)))
                .take();
        case 0x2001:  // flight controller's optical flow rates
            return w.u8(200)
                .i16(round_to_int(p.v_north * 10))
                .i16(round_to_int(p.v_east * 10))
                .i16(round_to_int(p.roll_deg))
                .i16(round_to_int(p.pitch_deg))
                .take();
        case 0x2002:  // flight controller's power figures
            return w.u8(0)
                .u16(static_cast<unsigned>(vbat * 100))
                .i16(round_to_int(amps * 100))
                .u32(static_cast<std::uint32_t>(vbat * amps * 100))
                .u32(mah)
                .u32(static_cast<std::uint32_t>(mah * vbat))
                .u8(static_cast<unsigned>(std::max(0.0, (vbat - 13.2) / 3.6 * 100)))
                .u8(static_cast<unsigned>(std::max(0.0, (vbat - 13.2) / 3.6 * 100)))
                .u8(100)
                .take();
        case 0x2220:  // attitude with local position (cm) and velocity (cm/s)
            return w.i16(round_to_int(p.roll_deg * 10))
                .i16(round_to_int(p.pitch_deg * 10))
                .i16(round_to_int(p.yaw_deg))
                .i32(round_to_int(p.north_m * 100))
                .i16(round_to_int(p.v_north * 100))
                .i32(round_to_int(p.east_m * 100))
                .i16(round_to_int(p.v_east * 100))
                .i32(round_to_int(p.up_m * 100))
                .i16(round_to_int(p.v_up * 100))
                .take();
        case code_addon_read:
            return addon_bus_ ? addon_bus_->read() : Bytes{};
        default:
            return std::nullopt;
    }
}

bool FcModel::command(std::uint16_t code, std::span<const std::uint8_t> payload) {
    switch (code) {
        case 11:
            name_.assign(payload.begin(), payload.end());
            return true;
        case 47:  // one palette colour: index, hue, saturation, value
            if (payload.size() >= 5 && payload[0] < led_colors_.size()) led_colors_[payload[0]].assign(payload.begin() + 1, payload.begin() + 5);
            return true;
        case 49:  // one LED: index, configuration word
            if (payload.size() >= 5 && payload[0] < led_strip_.size()) led_strip_[payload[0]] = read_u32(payload, 1);
            return true;
        case 68:  // reboot: the clock starts again, disarmed; a switch left on blocks arming
            boot_ = Clock::now();
            ++reboots_;
            armed_ = was_ever_armed_ = false;
            arm_switch_blocked_ = rc_[rc_arm_switch] > arm_switch_on_above;
            return true;
        case 200:  // RC channels, 16 bits each; channels not sent keep their values
            for (std::size_t i = 0; i * 2 + 1 < payload.size() && i < rc_.size(); ++i) rc_[i] = static_cast<std::uint16_t>(read_u16(payload, i * 2));
            follow_arm_switch();
            return true;
        case 211:
            heading_ = read_u16(payload, 0);
            return true;
        case 214:
            for (std::size_t i = 0; i * 2 + 1 < payload.size() && i < motors_.size(); ++i) motors_[i] = static_cast<std::uint16_t>(read_u16(payload, i * 2));
            return true;
        case 221: {  // one mode colour: mode, direction or special index, colour
            if (payload.size() < 3) return true;
            for (auto& entry : mode_colors_) {
                if (entry[0] == payload[0] && entry[1] == payload[1]) entry[2] = payload[2];
            }
            return true;
        }
        case code_addon_send:
            if (addon_bus_) addon_bus_->write(payload);
            return true;
        default:
            return false;
    }
}

}  // namespace zuv::fcsim
