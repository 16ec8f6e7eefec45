#pragma once
// The GPIO service's life: the observer's permission, the ESP32's address from the configuration
// service, the link to the board, then GpioService served until it ends.

#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "core/addresses.hpp"
#include "core/error.hpp"

namespace zuv::gpio {

inline constexpr std::string_view kLogTarget = "zuv_api_gpio";

// The service's main task, as `gpio_runtime` runs it.
boost::asio::awaitable<core::Result<void>> run(core::ServiceAddrs addrs);

}  // namespace zuv::gpio
