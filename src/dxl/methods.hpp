#pragma once
// The 28 methods of DxlService, in the order of the service definition, and the register map of
// the add-on modules: for each read, the one register block it reads and where each reply field
// sits in it; for each write, its register groups and the range every value must fit. Routing,
// the methods, the tests and the bus emulator all walk this one table.

#include <cstdint>
#include <string_view>
#include <tuple>
#include <vector>

#include "dxl.pb.h"

namespace zuv::dxl {

// How a reply field is taken from the parameter bytes (little-endian, p[offset] first).
enum class Reading : std::uint8_t { u8, u16, i16, u32, i32 };

struct Field {
    std::string_view name;  // the reply message's field
    Reading reading;
    std::uint8_t offset;
};

// A read: one READ_DATA of `length` registers from `address`, decoded field by field.
template <class Reply>
struct Read {
    using Request = DxlDeviceRequest;
    using Response = Reply;
    std::string_view name;
    std::uint8_t address;
    std::uint8_t length;
    std::vector<Field> fields;
};

// What a written value must fit, and how it goes on the bus (a word little-endian).
enum class Range : std::uint8_t { u8, u16, i16, constant };

struct Value {
    std::string_view name;  // the request's field; empty for a constant
    Range range;
    std::uint8_t constant = 0;
};

// One WRITE_DATA: the values, in order, from `address` on.
struct Group {
    std::uint8_t address;
    std::vector<Value> values;
};

// A write: its groups in the order they are written; every value is checked, in the same order,
// before the first group is sent.
template <class Req>
struct Write {
    using Request = Req;
    using Response = DxlWriteResponse;
    std::string_view name;
    std::vector<Group> groups;
};

struct Ping {
    using Request = DxlPingRequest;
    using Response = DxlPingResponse;
    std::string_view name;
};

struct Scan {
    using Request = DxlScanRequest;
    using Response = DxlScanResponse;
    std::string_view name;
};

inline constexpr std::uint32_t kMaxId = 253;

using R = Reading;
inline const auto kMethods = std::tuple{
    Ping{"Ping"},
    Scan{"Scan"},
    Read<TiltSensorData>{"ReadTiltSensor", 26, 2, {{"x", R::u8, 0}, {"y", R::u8, 1}}},
    Read<ButtonData>{"ReadButton", 27, 1, {{"data", R::u8, 0}}},
    Read<ColorSensorData>{"ReadColorSensor", 24, 25,
                          {{"clear", R::u16, 0}, {"red", R::u16, 2}, {"green", R::u16, 4}, {"blue", R::u16, 6},
                           {"lux", R::u16, 8}, {"ctemp", R::u16, 10}, {"hue", R::u16, 12}, {"gain", R::u8, 14},
                           {"color", R::u8, 16}}},
    Read<BarometerData>{"ReadBarometer", 24, 19,
                        {{"pressure_32", R::u32, 0}, {"altitude_32", R::i32, 4}, {"pressure_16", R::u16, 8},
                         {"altitude_16", R::i16, 10}, {"temperature", R::i16, 12}}},
    // temp16 reads the same two bytes as the humidity; temp_int is taken unsigned.
    Read<TemperatureSensorData>{"ReadTemperatureSensor", 24, 12,
                                {{"humidity_int", R::u8, 0}, {"humidity_dec", R::u8, 1}, {"temp_int", R::u8, 4},
                                 {"temp_dec", R::u8, 6}, {"temp16", R::i16, 0}}},
    Read<ForceSensorData>{"ReadForceSensor", 26, 2, {{"force", R::u16, 0}}},
    Read<LightSensorData>{"ReadLightSensor", 26, 2, {{"light", R::u16, 0}}},
    Read<NoiseSensorData>{"ReadNoiseSensor", 26, 5,
                          {{"sound_data", R::u8, 0}, {"detected_count", R::u8, 1}, {"detected_time", R::u16, 2}}},
    Read<LineSensorData>{"ReadLineSensor", 27, 1, {{"line", R::u8, 0}}},
    Read<LimitSwitchData>{"ReadLimitSwitch", 27, 1, {{"state", R::u8, 0}}},
    Read<IrReceiverData>{"ReadIrReceiver", 26, 3, {{"ir_data", R::u16, 0}, {"ir_arrived", R::u8, 2}}},
    Read<IrEncoderData>{"ReadIrEncoder", 26, 5, {{"count", R::u32, 0}}},
    Read<PotentiometerData>{"ReadPotentiometer", 26, 2, {{"value", R::u16, 0}}},
    // Byte 0 of the block is not used; result_1 is the high byte of result_0.
    Read<UltrasonicData>{"ReadUltrasonic", 25, 5,
                         {{"result_0", R::u16, 1}, {"result_1", R::u8, 2}, {"measurement_timeout", R::u16, 3}}},
    // The four potentiometer words overlap, one byte apart.
    Read<JoystickData>{"ReadJoystick", 26, 6,
                       {{"pot_x0", R::u16, 0}, {"pot_x1", R::u16, 1}, {"pot_y0", R::u16, 2}, {"pot_y1", R::u16, 3},
                        {"button", R::u8, 5}}},
    Read<DriverDc1ChData>{"ReadDriverDc1Ch", 24, 26, {{"encoder", R::i16, 8}, {"preset_speed", R::i16, 10}}},
    Read<DriverDc2ChData>{"ReadDriverDc2Ch", 24, 26,
                          {{"m1_encoder", R::i16, 8}, {"m1_preset_speed", R::i16, 10}, {"m2_encoder", R::i16, 12},
                           {"m2_preset_speed", R::i16, 14}}},
    // The module takes its colours green first.
    Write<WriteLedRgbRequest>{"WriteLedRgb", {{26, {{"green", Range::u8}, {"red", Range::u8}, {"blue", Range::u8}}}}},
    Write<WriteLedRequest>{"WriteLed", {{26, {{"value", Range::u8}}}}},
    Write<WriteBuzzerRequest>{"WriteBuzzer", {{26, {{"frequency", Range::u16}, {"power", Range::u8}}}}},
    Write<WritePowerKeyRequest>{"WritePowerKey", {{26, {{"frequency", Range::u16}, {"power", Range::u8}}}}},
    Write<WriteDriverDc1ChRequest>{"WriteDriverDc1Ch",
                                   {{28, {{"power", Range::i16}}}, {40, {{"goal_speed", Range::i16}}}}},
    Write<WriteDriverDc2ChRequest>{"WriteDriverDc2Ch",
                                   {{28, {{"m1_power", Range::i16}, {"m2_power", Range::i16}}},
                                    {40, {{"m1_goal_speed", Range::i16}, {"m2_goal_speed", Range::i16}}}}},
    Write<WriteColorSensorConfigRequest>{
        "WriteColorSensorConfig",
        {{42, {{"light", Range::u8}}}, {44, {{"black_lvl", Range::u16}}}, {46, {{"white_lvl", Range::u8}}}}},
    Write<WriteNoiseSensorConfigRequest>{"WriteNoiseSensorConfig", {{30, {{"threshold", Range::u8}}}}},
    Write<DxlDeviceRequest>{"WriteIrEncoderReset", {{30, {{"", Range::constant, 0x01}}}}},
};

static_assert(std::tuple_size_v<std::remove_cvref_t<decltype(kMethods)>> == 28);

// Calls `f(row)` for every method, in table order.
template <class F>
void for_each_method(F&& f) {
    std::apply([&](const auto&... row) { (f(row), ...); }, kMethods);
}

inline constexpr std::string_view kServicePrefix = "/zuv.dxl.DxlService/";

}  // namespace zuv::dxl
