#pragma once
// The simulated flight controller's state: values that change over time as a hovering, slowly
// circling quadcopter's would, and the settings that SET commands change and later reads reflect.
// It arms as INAV does with the ARM mode on an AUX switch: RC channel 5 (AUX1) above 1700 arms
// it if throttle (channel 3) is low, below 1100; a switch turned on with the throttle up blocks
// arming until it is turned off again; the switch off disarms. Reads show it as INAV does: the
// ARM box (bit 0) of the active modes and the ARMED flag (4) of the arming flags.
// Not thread-safe: the simulator serialises access.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fcsim/payload.hpp"

namespace zuv::fcsim {

// The add-on bus behind the passthrough codes: 0x3000 writes a packet to it, 0x3001 reads what it
// holds for the flight controller. A bus emulator plugs in here.
class AddonBus {
public:
    virtual ~AddonBus() = default;
    virtual void write(std::span<const std::uint8_t> packet) = 0;
    virtual Bytes read() = 0;
};

inline constexpr std::uint16_t code_addon_send = 0x3000;
inline constexpr std::uint16_t code_addon_read = 0x3001;

class FcModel {
public:
    using Clock = std::chrono::steady_clock;

    explicit FcModel(std::string board_identifier = "TQ58");

    // The reply payload to a request for `code`, or nothing when the code is not supported (the
    // flight controller then answers with an error frame).
    std::optional<Bytes> read(std::uint16_t code, std::span<const std::uint8_t> request);
    // Carries out a command. Returns false for a code that is not a command.
    bool command(std::uint16_t code, std::span<const std::uint8_t> payload);

    void set_addon_bus(std::shared_ptr<AddonBus> bus) { addon_bus_ = std::move(bus); }

    // Reflected settings, for tests.
    const std::vector<std::uint16_t>& rc() const { return rc_; }
    const std::vector<std::uint16_t>& motors() const { return motors_; }
    const std::string& name() const { return name_; }
    unsigned heading() const { return heading_; }
    unsigned reboots() const { return reboots_; }
    bool armed() const { return armed_; }

    // INAV's arming flags that the simulator models.
    static constexpr std::uint32_t flag_armed = 1u << 2;
    static constexpr std::uint32_t flag_was_ever_armed = 1u << 3;
    static constexpr std::uint32_t flag_blocked_by_arm_switch = 1u << 14;  // ARMING_DISABLED_ARM_SWITCH
    std::uint32_t arming_flags() const;

private:
    double seconds() const;
    // The arm switch and the throttle after each RC command.
    void follow_arm_switch();

    std::string board_;
    Clock::time_point boot_;
    std::string name_ = "ZUV-SIM";
    std::vector<std::uint16_t> rc_;
    std::vector<std::uint16_t> motors_;
    std::vector<Bytes> led_colors_;      // 4 bytes each: hue (16 bits), saturation, value
    std::vector<std::uint32_t> led_strip_;  // one configuration word per LED
    std::vector<Bytes> mode_colors_;     // 3 bytes each: mode, direction or special index, colour
    unsigned heading_ = 0;
    unsigned reboots_ = 0;
    bool armed_ = false;
    bool was_ever_armed_ = false;
    bool arm_switch_blocked_ = false;
    std::shared_ptr<AddonBus> addon_bus_;
};

}  // namespace zuv::fcsim
