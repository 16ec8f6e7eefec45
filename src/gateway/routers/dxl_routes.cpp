/*
 * Declares the DXL backend's route table: 28 POST rows whose paths are the rpc names in snake
 * case. Every device read sends DxlDeviceRequest and differs only in its reply message. Every
 * write replies with DxlWriteResponse, and the encoder reset takes DxlDeviceRequest as its body.
 * build_router prefixes each path with "/zuv-api/gateway/dxl", forms the method path
 * "/zuv.dxl.DxlService/" plus the rpc name and binds the DXL client. This is the only group whose
 * routes set lists_allow, so an OPTIONS request on any of them also gets allow: POST.
 */
#include "gateway/routers/dxl_routes.hpp"

#include "dxl.pb.h"

namespace zuv::gateway::routers {

namespace {

using namespace zuv::dxl;

// One row per route, in registration order: method, path below the prefix, rpc, request and
// reply messages. The generic handler does the rest (body, call, JSON, logging).
constexpr RouteRow rows[] = {
    {Verb::Post, "/ping", "Ping", message<DxlPingRequest>, message<DxlPingResponse>},
    {Verb::Post, "/scan", "Scan", message<DxlScanRequest>, message<DxlScanResponse>},
    {Verb::Post, "/read_tilt_sensor", "ReadTiltSensor", message<DxlDeviceRequest>, message<TiltSensorData>},
    {Verb::Post, "/read_button", "ReadButton", message<DxlDeviceRequest>, message<ButtonData>},
    {Verb::Post, "/read_color_sensor", "ReadColorSensor", message<DxlDeviceRequest>, message<ColorSensorData>},
    {Verb::Post, "/read_barometer", "ReadBarometer", message<DxlDeviceRequest>, message<BarometerData>},
    {Verb::Post, "/read_temperature_sensor", "ReadTemperatureSensor", message<DxlDeviceRequest>, message<TemperatureSensorData>},
    {Verb::Post, "/read_force_sensor", "ReadForceSensor", message<DxlDeviceRequest>, message<ForceSensorData>},
    {Verb::Post, "/read_light_sensor", "ReadLightSensor", message<DxlDeviceRequest>, message<LightSensorData>},
    {Verb::Post, "/read_noise_sensor", "ReadNoiseSensor", message<DxlDeviceRequest>, message<NoiseSensorData>},
    {Verb::Post, "/read_line_sensor", "ReadLineSensor", message<DxlDeviceRequest>, message<LineSensorData>},
    {Verb::Post, "/read_limit_switch", "ReadLimitSwitch", message<DxlDeviceRequest>, message<LimitSwitchData>},
    {Verb::Post, "/read_ir_receiver", "ReadIrReceiver", message<DxlDeviceRequest>, message<IrReceiverData>},
    {Verb::Post, "/read_ir_encoder", "ReadIrEncoder", message<DxlDeviceRequest>, message<IrEncoderData>},
    {Verb::Post, "/read_potentiometer", "ReadPotentiometer", message<DxlDeviceRequest>, message<PotentiometerData>},
    {Verb::Post, "/read_ultrasonic", "ReadUltrasonic", message<DxlDeviceRequest>, message<UltrasonicData>},
    {Verb::Post, "/read_joystick", "ReadJoystick", message<DxlDeviceRequest>, message<JoystickData>},
    {Verb::Post, "/read_driver_dc1_ch", "ReadDriverDc1Ch", message<DxlDeviceRequest>, message<DriverDc1ChData>},
    {Verb::Post, "/read_driver_dc2_ch", "ReadDriverDc2Ch", message<DxlDeviceRequest>, message<DriverDc2ChData>},
    {Verb::Post, "/write_led_rgb", "WriteLedRgb", message<WriteLedRgbRequest>, message<DxlWriteResponse>},
    {Verb::Post, "/write_led", "WriteLed", message<WriteLedRequest>, message<DxlWriteResponse>},
    {Verb::Post, "/write_buzzer", "WriteBuzzer", message<WriteBuzzerRequest>, message<DxlWriteResponse>},
    {Verb::Post, "/write_power_key", "WritePowerKey", message<WritePowerKeyRequest>, message<DxlWriteResponse>},
    {Verb::Post, "/write_driver_dc1_ch", "WriteDriverDc1Ch", message<WriteDriverDc1ChRequest>, message<DxlWriteResponse>},
    {Verb::Post, "/write_driver_dc2_ch", "WriteDriverDc2Ch", message<WriteDriverDc2ChRequest>, message<DxlWriteResponse>},
    {Verb::Post, "/write_color_sensor_config", "WriteColorSensorConfig", message<WriteColorSensorConfigRequest>, message<DxlWriteResponse>},
    {Verb::Post, "/write_noise_sensor_config", "WriteNoiseSensorConfig", message<WriteNoiseSensorConfigRequest>, message<DxlWriteResponse>},
    {Verb::Post, "/write_ir_encoder_reset", "WriteIrEncoderReset", message<DxlDeviceRequest>, message<DxlWriteResponse>},
};

}  // namespace

// For example "/zuv-api/gateway/dxl" plus "/read_button" gives the route
// "/zuv-api/gateway/dxl/read_button", forwarded to "/zuv.dxl.DxlService/ReadButton". The third
// field is the log target for failed calls, and Backend::Dxl makes build_router use clients.dxl.
const RouteGroup dxl_routes{"/zuv-api/gateway/dxl", "zuv.dxl.DxlService", "zuv_api_gateway::routers::dxl_routers",
                            Backend::Dxl, rows};

}  // namespace zuv::gateway::routers
