#pragma once
// The REST gateway's service body: the observer's permission, the four backend clients, the
// router, the listener, readiness, then serving until the runtime stops.

#include "core/addresses.hpp"
#include "core/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <string_view>

namespace zuv::gateway {

inline constexpr std::string_view kLogTarget = "zuv_api_gateway";

boost::asio::awaitable<core::Result<void>> run(core::ServiceAddrs addrs);

}  // namespace zuv::gateway
