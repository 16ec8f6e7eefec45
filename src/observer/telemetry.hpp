#pragma once
// The telemetry task: keeps the observer's drone state current. It polls the MSP service for the
// position, the arming flags and the RC channels last sent, the navigation manager for its
// current command, and copies from the registry which parts run and which board was selected.
// Five periodic timers drive it; it never ends on its own.

#include "core/addresses.hpp"
#include "observer/drone_state.hpp"
#include "observer/registry.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace zuv::observer::telemetry {

inline constexpr const char* kLogTarget = "zuv_api_observer::telemetry";

struct Timing {
    std::chrono::milliseconds position{250};
    std::chrono::milliseconds flags{2000};
    std::chrono::milliseconds command{200};
    std::chrono::milliseconds registry{5000};
    std::chrono::milliseconds rc{250};
    // How often the MSP service's status is looked at until it runs.
    std::chrono::milliseconds msp_poll{1000};
    // Every call is bounded, so a peer that never answers cannot hold up the other timers.
    std::chrono::milliseconds call_timeout{1000};
};

// `api_parts`: bit 0 for msp Running, bit 1 for nav, bit 2 for vision.
std::uint32_t api_parts(const ObserverState& state);

boost::asio::awaitable<void> run(core::ServiceAddrs addrs, std::shared_ptr<const Registry> registry,
                                 std::shared_ptr<SharedDroneState> drone_state, Timing timing = {});

}  // namespace zuv::observer::telemetry
