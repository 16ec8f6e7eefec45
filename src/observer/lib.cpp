#include "observer/lib.hpp"

#include "core/log.hpp"
#include "observer/routing.hpp"
#include "observer/service.hpp"
#include "observer/telemetry.hpp"
#include "rpc/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <memory>

namespace zuv::observer {

boost::asio::awaitable<core::Result<void>> run(core::ServiceAddrs addrs) {
    const auto ex = co_await boost::asio::this_coro::executor;

    auto registry = std::make_shared<Registry>();
    auto drone_state = std::make_shared<SharedDroneState>();
    // Before any call can arrive: lets the configuration service through.
    registry->promote_initial();
    auto service = std::make_shared<const ObserverGrpcService>(registry, drone_state);
    // Runs beside the server and never ends on its own; it goes with the runtime.
    boost::asio::co_spawn(ex, telemetry::run(addrs, registry, drone_state), boost::asio::detached);

    // Logged before binding, so it also shows when binding fails.
    core::log::debug(kLogTarget, "Observer gRPC server listening on {}", core::endpoint_text(addrs.observer));
    auto server = rpc::Server::start(ex, addrs.observer, observer_methods(service));
    if (!server) co_return std::unexpected(std::move(server.error()));

    co_await server->wait();
    core::log::debug(kLogTarget, "Observer gRPC server stopped gracefully");
    co_return core::Result<void>{};
}

}  // namespace zuv::observer
