/*
 * Holds the table of module kinds the emulated bus can host, and builds and updates their register
 * files. find_kind looks a kind up in the table by its command-line name; power_on lays out a
 * fresh register file from a kind; after_write applies what a register write does beyond storing
 * its bytes. The table is a function-local static built on the first call, so the pointers
 * find_kind returns stay valid for the rest of the program.
 */
#include "dxlsim/modules.hpp"

#include <algorithm>

namespace zuv::dxlsim {

// Each initial entry is copied at its address by power_on, so address plus length must stay within
// reg::file_size (50): the color entry's 17 bytes fill 24 through 40. Kinds with no entry keep
// zeros in their own registers.
const std::vector<ModuleKind>& module_kinds() {
    static const std::vector<ModuleKind> kinds{
        {"tilt", 0x0101, {"ReadTiltSensor"}, {{26, {12, 200}}}},
        {"button", 0x0102, {"ReadButton"}, {{27, {1}}}},
        {"color", 0x0103, {"ReadColorSensor", "WriteColorSensorConfig"},
         {{24, {0x10, 0x01, 0x20, 0x00, 0x30, 0x00, 0x40, 0x00, 0x50, 0x00, 0x70, 0x17, 0x2C, 0x01, 4, 0, 3}}}},
        {"barometer", 0x0104, {"ReadBarometer"},
         // 101325 Pa, 120 m, 1013 hPa, -5 m, 21.50 C
         {{24, {0xCD, 0x8B, 0x01, 0x00, 0x78, 0x00, 0x00, 0x00, 0xF5, 0x03, 0xFB, 0xFF, 0x66, 0x08}}}},
        {"temperature", 0x0105, {"ReadTemperatureSensor"}, {{24, {45, 5, 0, 0, 22, 0, 7}}}},
        {"force", 0x0106, {"ReadForceSensor"}, {{26, {0xE8, 0x03}}}},
        {"light", 0x0107, {"ReadLightSensor"}, {{26, {0x20, 0x03}}}},
        {"noise", 0x0108, {"ReadNoiseSensor", "WriteNoiseSensorConfig"}, {{26, {40, 2, 0x2C, 0x01}}, {30, {50}}}},
        {"line", 0x0109, {"ReadLineSensor"}, {{27, {1}}}},
        {"limit_switch", 0x010A, {"ReadLimitSwitch"}, {{27, {0}}}},
        {"ir_receiver", 0x010B, {"ReadIrReceiver"}, {{26, {0x45, 0x00, 1}}}},
        {"ir_encoder", 0x010C, {"ReadIrEncoder", "WriteIrEncoderReset"}, {{26, {0x39, 0x30, 0x00, 0x00}}}},
        {"potentiometer", 0x010D, {"ReadPotentiometer"}, {{26, {0x00, 0x02}}}},
        {"ultrasonic", 0x010E, {"ReadUltrasonic"}, {{25, {0, 0xDC, 0x05, 0x10, 0x27}}}},
        {"joystick", 0x010F, {"ReadJoystick"}, {{26, {0x00, 0x02, 0x00, 0x02, 0x00, 0}}}},
        {"dc1", 0x0110, {"ReadDriverDc1Ch", "WriteDriverDc1Ch"}, {{32, {0x64, 0x00}}}},
        {"dc2", 0x0111, {"ReadDriverDc2Ch", "WriteDriverDc2Ch"}, {{32, {0x64, 0x00}}, {36, {0x9C, 0xFF}}}},
        {"led_rgb", 0x0112, {"WriteLedRgb"}, {}},
        {"led", 0x0113, {"WriteLed"}, {}},
        {"buzzer", 0x0114, {"WriteBuzzer"}, {}},
        {"power_key", 0x0115, {"WritePowerKey"}, {}},
    };
    return kinds;
}

// A linear search by exact, case-sensitive name: "Tilt" finds nothing and gives nullptr.
const ModuleKind* find_kind(std::string_view name) {
    for (const auto& k : module_kinds()) {
        if (k.name == name) return &k;
    }
    return nullptr;
}

// Every other register starts at zero. The model is stored low byte first: 0x010A gives r[0] =
// 0x0A, r[1] = 0x01.
Bytes power_on(const ModuleKind& kind, std::uint8_t id, std::uint8_t return_delay) {
    Bytes r(reg::file_size, 0);
    r[reg::model] = static_cast<std::uint8_t>(kind.model);
    r[reg::model + 1] = static_cast<std::uint8_t>(kind.model >> 8);
    r[reg::firmware] = 1;
    r[reg::id] = id;
    r[reg::baud] = 1;
    r[reg::return_delay] = return_delay;
    // Copied last, so an entry placed below 24 would overwrite the header bytes set above.
    for (const auto& i : kind.initial) std::copy(i.bytes.begin(), i.bytes.end(), r.begin() + i.address);
    return r;
}

namespace {

// Whether the written range [address, address + count) covers reg: address 28 with count 3 covers
// 28 to 30, so it touches 30; a count of 0 touches nothing. The sum is taken in size_t, so it
// cannot wrap at 255.
bool touches(std::uint8_t address, std::size_t count, std::uint8_t reg) { return address <= reg && reg < address + count; }

}  // namespace

// Called once the written bytes are already in r; the kind is told apart only by its name.
void after_write(const ModuleKind& kind, Bytes& r, std::uint8_t address, std::size_t count) {
    // Writing 1 to register 30 clears the count in 26 to 29 and register 30 itself, so the next
    // read sees both at zero; any other value is stored and does nothing more.
    if (kind.name == "ir_encoder" && touches(address, count, 30) && r[30] == 1) {
        std::fill(r.begin() + 26, r.begin() + 30, 0);
        r[30] = 0;
    }
    // The drivers take a goal speed as their preset speed.
    if (kind.name == "dc1" && touches(address, count, 40)) std::copy(r.begin() + 40, r.begin() + 42, r.begin() + 34);
    // The second channel's goal speed in 42-43 is copied to 38-39 in the same way.
    if (kind.name == "dc2" && touches(address, count, 40)) {
        std::copy(r.begin() + 40, r.begin() + 42, r.begin() + 34);
        std::copy(r.begin() + 42, r.begin() + 44, r.begin() + 38);
    }
}

}  // namespace zuv::dxlsim
