/*
 * Holds the constant table of the eight managed services and the lookups over it. Lookup by id
 * indexes the array directly, lookup by name scans it, and status_name maps a status to its
 * display text. The rows must stay in ServiceId order, because spec_of indexes the array by the
 * enum's value. A compile-time check below enforces that order.
 */
#include "observer/service_table.hpp"

namespace zuv::observer {

namespace {

using enum ServiceId;

// The element type and size are spelled out because, with no initializers, std::array cannot
// deduce them.
constexpr std::array<ServiceId, 0> kNoDeps{};
constexpr std::array kOnConfig{config};
constexpr std::array kOnConfigMsp{config, msp};
constexpr std::array kOnMsp{msp};
constexpr std::array kGatewayDeps{msp, nav, vision};
constexpr std::array kWebsocketDeps{msp, nav};

constexpr std::array<ServiceSpec, kServiceCount> kSpecs{{
    {config, "config", kNoDeps, false, true},
    {msp, "msp", kOnConfig, false, true},
    {vision, "vision", kOnConfig, true, false},
    {nav, "nav", kOnConfigMsp, true, false},
    {gateway, "gateway", kGatewayDeps, false, false},
    {websocket, "websocket", kWebsocketDeps, false, false},
    {gpio, "gpio", kOnMsp, false, false},
    {dxl, "dxl", kOnMsp, false, false},
}};

// Runs at compile time: row i must carry id i. Swapping the msp and vision rows, for example,
// fails the build.
static_assert([] {
    for (std::size_t i = 0; i < kSpecs.size(); ++i) {
        if (static_cast<std::size_t>(kSpecs[i].id) != i) return false;
    }
    return true;
}(), "service specs must be in ServiceId order");

}  // namespace

const std::array<ServiceSpec, kServiceCount>& service_specs() { return kSpecs; }

// A linear scan over the eight rows. A name that matches no row gives nullopt.
std::optional<ServiceId> service_id_from_name(std::string_view name) {
    for (const auto& spec : kSpecs) {
        if (spec.name == name) return spec.id;
    }
    return std::nullopt;
}

std::string_view status_name(ServiceStatus status) {
    switch (status) {
        case ServiceStatus::Blocked: return "Blocked";
        case ServiceStatus::Ready: return "Ready";
        case ServiceStatus::Starting: return "Starting";
        case ServiceStatus::Running: return "Running";
        case ServiceStatus::Failed: return "Failed";
        case ServiceStatus::Disabled: return "Disabled";
    }
    // Reached only for a value outside the six enumerators, such as one produced by a cast.
    return "?";
}

}  // namespace zuv::observer
