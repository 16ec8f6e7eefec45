#pragma once
// The eight services the observer manages, their start statuses and the constant table of how
// they depend on one another. The observer itself is not among them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace zuv::observer {

// Also the order of every pass over the services.
enum class ServiceId : std::uint8_t { config, msp, vision, nav, gateway, websocket, gpio, dxl };
inline constexpr std::size_t kServiceCount = 8;

// Moves only forward: Blocked -> Ready -> Starting -> Running; Failed and Disabled from the side.
enum class ServiceStatus : std::uint8_t { Blocked, Ready, Starting, Running, Failed, Disabled };

struct ServiceSpec {
    ServiceId id;
    std::string_view name;
    std::span<const ServiceId> deps;
    bool needs_drone;  // stays Blocked until a drone has been selected
    bool critical;     // its failure fails every service that is not Disabled
};

// One row per service, in ServiceId order.
const std::array<ServiceSpec, kServiceCount>& service_specs();

inline const ServiceSpec& spec_of(ServiceId id) { return service_specs()[static_cast<std::size_t>(id)]; }
inline std::string_view service_name(ServiceId id) { return spec_of(id).name; }
inline std::size_t index_of(ServiceId id) { return static_cast<std::size_t>(id); }

// Exact, case-sensitive match against the eight names.
std::optional<ServiceId> service_id_from_name(std::string_view name);

std::string_view status_name(ServiceStatus status);

}  // namespace zuv::observer
