#pragma once
// The DXL service's life: the observer handshake around its start-up (`main`), and the start-up
// itself (`run`): the channel to the MSP service, DxlService served until it ends.

#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "core/addresses.hpp"
#include "core/error.hpp"
#include "rpc/observer_client.hpp"

namespace zuv::dxl {

inline constexpr std::string_view kLogTarget = "zuv_api_dxl";

// The service's main task, as `dxl_runtime` runs it.
boost::asio::awaitable<core::Result<void>> main(core::ServiceAddrs addrs);

// The start-up once the observer has admitted the service; ends when the server stops.
boost::asio::awaitable<core::Result<void>> run(const core::ServiceAddrs& addrs, const rpc::Admission& admission);

}  // namespace zuv::dxl
