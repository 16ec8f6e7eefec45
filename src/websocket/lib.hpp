#pragma once
// The bridge's life: the observer handshake (`main`), the start-up up to readiness and the served
// frame service beside the camera session loop (`run`), one session as two tasks
// (`supervise_tasks`), and the reconnection back-off.

#include "core/addresses.hpp"
#include "core/error.hpp"
#include "rpc/observer_client.hpp"
#include "websocket/camera.hpp"
#include "websocket/client/connection.hpp"
#include "websocket/frame_cell.hpp"
#include "websocket/relay.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>

namespace zuv::websocket {

inline constexpr std::string_view kLogTarget = "zuv_api_websocket";

// What a run of the bridge is built with; the defaults are the service's, tests shorten them.
struct BridgeOptions {
    client::Settings settings;
    std::chrono::milliseconds liveness = kLiveness;
    std::chrono::milliseconds relay_pause = kRelayPause;
};

// The wait before the attempt that follows `failed` failed attempts of one series: 1 s, doubled
// after each failure, at most 30 s (so 16 s is followed by 30 s).
std::chrono::seconds reconnect_delay(unsigned failed);

// The service's main task, as `websocket_runtime` runs it.
boost::asio::awaitable<core::Result<void>> main(core::ServiceAddrs addrs);
boost::asio::awaitable<core::Result<void>> main_with(core::ServiceAddrs addrs, BridgeOptions options);

// Everything after the permission. Readiness is reported only once the first camera connection is
// made and the frame service's address is bound; then the server and the session loop run until
// the server ends.
boost::asio::awaitable<core::Result<void>> run(const rpc::Admission& admission, const core::ServiceAddrs& addrs,
                                              BridgeOptions options = {});

// One camera session: the relay and the reader as two tasks. When either ends, the other is
// aborted; the first one's outcome is logged, and the call returns only after both are gone.
boost::asio::awaitable<void> supervise_tasks(client::Session session, FrameCell cell, const rpc::ObserverClient& observer,
                                             const BridgeOptions& options);

// Sessions one after another for ever: after each, reconnection with the back-off.
boost::asio::awaitable<void> session_loop(client::Session first, std::string url, FrameCell cell,
                                          const rpc::ObserverClient& observer, const BridgeOptions& options);

}  // namespace zuv::websocket
