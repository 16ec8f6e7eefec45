#pragma once
// The MSP service's life: the observer handshake around its start-up (`main`), and the start-up
// itself (`run`): configuration, the daemon on the configured link, the board identity, the
// drone's configuration, then MspService served until it ends.

#include <boost/asio/awaitable.hpp>

#include "config.pb.h"
#include "core/addresses.hpp"
#include "core/error.hpp"
#include "msp/daemon/daemon.hpp"
#include "rpc/observer_client.hpp"

namespace zuv::msp {

inline constexpr std::string_view kLogTarget = "zuv_api_msp";

// The service's main task, as `msp_runtime` runs it.
boost::asio::awaitable<core::Result<void>> main(core::ServiceAddrs addrs);

// The start-up once the observer has admitted the service. Never ends with success: it ends
// with the failed step's error, or is abandoned when the shutdown signal wins.
boost::asio::awaitable<core::Result<void>> run(const core::ServiceAddrs& addrs, const rpc::Admission& admission,
                                               DaemonOptions daemon_options = {});

// The link the configuration asks for: "serial" exactly selects the serial port, anything else
// TCP to ip:port. An IPv6 host is bracketed; a port outside 0..65535 is refused.
core::Result<TransportConfig> transport_for(const config::MspConfig& cfg);

}  // namespace zuv::msp
