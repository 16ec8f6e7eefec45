/*
 * Runs the DXL service. main connects to the observer and hands run to rpc::run_admitted, whose
 * end may also be a disabled service. run opens the MSP channel, builds one shared DxlGrpcService
 * over a bridge to it, binds the server, pauses, reports readiness and then serves until the
 * server stops. A failing step returns its error before any later step runs.
 */
#include "dxl/lib.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>

#include "core/log.hpp"
#include "dxl/grpc_service.hpp"
#include "rpc/server.hpp"

namespace zuv::dxl {

namespace asio = boost::asio;
namespace log = core::log;

namespace {

// Peers may start calling as soon as readiness is reported; the pause gives clients that race
// the report a listening server.
constexpr std::chrono::milliseconds kReadyPause{200};

}  // namespace

asio::awaitable<core::Result<void>> run(const core::ServiceAddrs& addrs, const rpc::Admission& admission) {
    const auto executor = co_await asio::this_coro::executor;

    // The MSP channel comes first, so a failed connection returns before any port is bound or
    // readiness is reported.
    auto msp = co_await rpc::Channel::connect(executor, addrs.msp);
    if (!msp) co_return std::unexpected(msp.error());

    auto service = std::make_shared<const DxlGrpcService>(DxlBridge(executor, std::move(*msp)));
    // Bound before readiness is reported: a taken port is a start-up failure, never "ready".
    auto server = rpc::Server::start(executor, addrs.dxl, method_table(service));
    if (!server) co_return std::unexpected(server.error());

    asio::steady_timer pause(executor, kReadyPause);
    co_await pause.async_wait(asio::use_awaitable);

    // Readiness is reported only after the bind and the pause; a failed report ends run with that
    // error.
    auto ready = co_await admission.notify_ready();
    if (!ready) co_return std::unexpected(ready.error());

    // Success is returned once the server's wait completes.
    co_await server->wait();
    co_return core::Result<void>{};
}

asio::awaitable<core::Result<void>> main(core::ServiceAddrs addrs) {
    const auto executor = co_await asio::this_coro::executor;
    auto observer = co_await rpc::ObserverClient::connect(executor, addrs.observer);
    if (!observer) co_return std::unexpected(observer.error());

    // The lambda holds addrs by reference, which stays valid because main's own frame owns addrs
    // until run_admitted has completed.
    auto end = co_await rpc::run_admitted(std::move(*observer), "dxl", rpc::PermissionDenied::disables,
                                          [&addrs](const rpc::Admission& admission) -> asio::awaitable<core::Result<void>> {
                                              co_return co_await run(addrs, admission);
                                          });
    if (!end) co_return std::unexpected(end.error());
    // A disabled end is not an error: it is only logged at debug level and main still returns
    // success.
    if (*end == rpc::HandshakeEnd::disabled) log::debug(kLogTarget, "DXL disabled");
    co_return core::Result<void>{};
}

}  // namespace zuv::dxl
