/*
 * Builds the ConfigService method table. Each getter path maps to a unary handler that ignores its
 * GetConfigRequest and asks the shared service for the section at a dotted path, read as the reply
 * message type. SelectConfigByDrone forwards its request unchanged. Every handler holds a copy of
 * the shared_ptr, so the service stays alive as long as any handler does.
 */
#include "config/service_methods.hpp"

#include "rpc/unary.hpp"

#include <string>

namespace zuv::config {

namespace {

// A full method path is this prefix plus the method name, e.g.
// "/zuv.config.ConfigService/GetVisionConfig".
constexpr std::string_view prefix = "/zuv.config.ConfigService/";

// One getter row: the method, the label its log line and failure carry, and its section.
template <typename Reply>
void add_getter(rpc::MethodTable& table, const std::shared_ptr<ConfigGrpcService>& service, std::string_view method,
                std::string_view label, std::string_view path) {
    table.add(std::string(prefix) + std::string(method),
              rpc::unary<GetConfigRequest, Reply>([service, label, path](GetConfigRequest) {
                  return service->get_section<Reply>(label, path);
              }));
}

}  // namespace

rpc::MethodTable config_service_methods(std::shared_ptr<ConfigGrpcService> service) {
    rpc::MethodTable t;
    add_getter<NavigationConfig>(t, service, "GetNavigationConfig", "GetNavigationConfig", "navigation");
    add_getter<VisionConfig>(t, service, "GetVisionConfig", "GetVisionConfig", "vision");
    add_getter<MspConfig>(t, service, "GetMSPConfig", "GetMSPConfig", "msp");
    // Only the label differs from the method name here; routing uses the method name, so the path
    // stays /zuv.config.ConfigService/GetGpioConfig.
    add_getter<GpioConfig>(t, service, "GetGpioConfig", "GpioConfig", "gpio");
    add_getter<LoggerConfig>(t, service, "GetLoggerConfig", "GetLoggerConfig", "logger");
    // Nested sections are reached by dotted paths through their parent sections.
    add_getter<CameraConfig>(t, service, "GetCameraConfig", "GetCameraConfig", "vision.camera");
    add_getter<TakeoffConfig>(t, service, "GetCommandTakeoffConfig", "GetCommandTakeoffConfig", "navigation.command.cmd_takeoff");
    add_getter<MoveConfig>(t, service, "GetCommandMoveConfig", "GetCommandMoveConfig", "navigation.command.cmd_move");
    add_getter<SpeedConfig>(t, service, "GetCommandSpeedConfig", "GetCommandSpeedConfig", "navigation.command.cmd_speed");
    add_getter<YawConfig>(t, service, "GetCommandYawConfig", "GetCommandYawConfig", "navigation.command.cmd_yaw");
    add_getter<LocalControllerConfig>(t, service, "GetLocalControllerConfig", "GetLocalControllerConfig", "navigation.local");
    add_getter<GlobalPlannerConfig>(t, service, "GetGlobalPlannerConfig", "GetGlobalPlannerConfig", "navigation.global");
    // The twelve getters and this method make the table's thirteen entries.
    t.add(std::string(prefix) + "SelectConfigByDrone",
          rpc::unary<SelectedDroneRequest, google::protobuf::Empty>(
              [service](SelectedDroneRequest request) { return service->select_config_by_drone(std::move(request)); }));
    return t;
}

}  // namespace zuv::config
