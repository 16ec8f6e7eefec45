#include "config/run.hpp"

#include "config/grpc_service.hpp"
#include "config/loader.hpp"
#include "config/service_methods.hpp"
#include "core/log.hpp"
#include "rpc/observer_client.hpp"
#include "rpc/server.hpp"

#include <boost/asio/this_coro.hpp>

namespace zuv::config {

namespace {

constexpr std::string_view log_target = "zuv_api_config";

// Everything after the observer's permission: configuration, logging, the server.
boost::asio::awaitable<core::Result<void>> serve(boost::asio::any_io_executor executor, core::ServiceAddrs addrs,
                                                 const rpc::Admission& admission) {
    Config config = load_config();
    if (config.has_logger()) core::log::init_logger(config.logger().log_level());
    log_held_warnings();  // a bad config.toml found by the load above is reported now, not lost

    auto service = std::make_shared<ConfigGrpcService>(executor, std::move(config), admission.observer().channel());
    // The server listens before `start` returns: readiness is only reported for a service that
    // peers can reach, and a port that cannot be bound is a failure, never "ready".
    auto server = rpc::Server::start(executor, addrs.config, config_service_methods(service));
    if (!server) co_return std::unexpected(std::move(server.error()));
    if (auto ready = co_await admission.notify_ready(); !ready)
        co_return std::unexpected(ready.error().context("не удалось уведомить observer о готовности"));
    co_await server->wait();
    co_return core::Result<void>{};
}

}  // namespace

boost::asio::awaitable<core::Result<void>> run(core::ServiceAddrs addrs) {
    auto executor = co_await boost::asio::this_coro::executor;
    auto observer = co_await rpc::ObserverClient::connect(executor, addrs.observer);
    if (!observer) co_return std::unexpected(observer.error().context("не удалось подключиться к observer сервису"));

    auto end = co_await rpc::run_admitted(
        std::move(*observer), "config", rpc::PermissionDenied::disables,
        [executor, addrs](const rpc::Admission& admission) { return serve(executor, addrs, admission); });
    if (!end) co_return std::unexpected(std::move(end.error()));
    if (*end == rpc::HandshakeEnd::disabled) core::log::debug(log_target, "Config disabled");
    co_return core::Result<void>{};
}

}  // namespace zuv::config
