#pragma once
// The seven service functions of the module, in the order they are added to `__all__`.
// A service's own work plugs in here with one line: its main task in place of `nullptr`
// (plus its header below and its library in this folder's CMakeLists.txt). Until then its
// function raises RuntimeError saying that the service is not available in this build.

#include "config/run.hpp"
#include "core/addresses.hpp"
#include "core/runner.hpp"
#include "dxl/lib.hpp"
#include "gateway/lib.hpp"
#include "gpio/lib.hpp"
#include "msp/lib.hpp"
#include "observer/lib.hpp"
#include "websocket/lib.hpp"

#include <array>

namespace zuv::module {

using MainTaskFn = core::MainTask (*)(core::ServiceAddrs);

struct ServiceEntry {
    const char* function_name;  // the Python name
    const char* display_name;   // in the runner's log lines and error texts
    MainTaskFn main;            // null while the service is not built
    bool loads_config;          // configuration and logging before the runtime (config does both itself)
};

inline constexpr std::array<ServiceEntry, 7> services{{
    {"msp_runtime", "MSP", &msp::main, true},
    {"config_runtime", "CONFIG", &config::run, false},
    {"observer_runtime", "OBSERVER", &observer::run, true},
    {"gateway_runtime", "GATEWAY", &gateway::run, true},
    {"websocket_runtime", "WEBSOCKET", &websocket::main, true},
    {"gpio_runtime", "GPIO", &gpio::run, true},
    {"dxl_runtime", "DXL", &dxl::main, true},
}};

}  // namespace zuv::module
