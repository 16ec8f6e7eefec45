/*
 * Runs the GPIO service under the observer's admission. Once admitted, it fetches the ESP32's
 * address from the configuration service, connects to the board, and wraps the socket in one
 * shared `Link`. It then starts the RPC server over that link, reports readiness after a short
 * pause, and waits for the server to end. Each step's failure is returned with its context. An
 * admission that ends as disabled is logged and counts as success.
 */
#include "gpio/lib.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <chrono>
#include <memory>

#include "config.pb.h"
#include "core/log.hpp"
#include "gpio/grpc_service.hpp"
#include "gpio/methods.hpp"
#include "gpio/transport/connect.hpp"
#include "rpc/observer_client.hpp"
#include "rpc/server.hpp"
#include "rpc/unary.hpp"

namespace zuv::gpio {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kGetGpioConfig = "/zuv.config.ConfigService/GetGpioConfig";
// Clients that race the readiness report find a listening server.
constexpr std::chrono::milliseconds kReadyPause{200};

// The order matters: the board must be reachable before the server starts, and the server must
// listen before readiness is reported.
asio::awaitable<core::Result<void>> serve(core::ServiceAddrs addrs, const rpc::Admission& admission) {
    const auto executor = co_await asio::this_coro::executor;

    auto config = co_await rpc::Channel::connect(executor, addrs.config);
    if (!config) co_return std::unexpected(config.error().context("не удалось подключиться к config сервису"));
    const config::GetConfigRequest empty;
    auto path = std::string(kGetGpioConfig);
    // The request is an empty `GetConfigRequest`; only the path selects the GPIO configuration.
    auto gpio_config = co_await rpc::call<config::GpioConfig>(*config, std::move(path), empty);
    if (!gpio_config) co_return std::unexpected(gpio_config.error().to_error().context("не удалось получить GPIO конфигурацию"));

    auto address = fmt::format("{}:{}", gpio_config->address(), gpio_config->port());
    auto socket = co_await transport::connect(address);
    if (!socket) {
        co_return std::unexpected(socket.error().context(fmt::format("не удалось подключиться к ESP32 по адресу {}", address)));
    }
    // Every call shares this single link, and the address is kept so the link can reconnect.
    auto link = std::make_shared<transport::Link>(std::move(*socket), std::move(address));

    // The server listens before `start` returns: a port that cannot be bound is a failure
    // ("transport error"), never a readiness report.
    auto server = rpc::Server::start(executor, addrs.gpio, method_table(std::make_shared<GpioGrpcService>(link)));
    // A port that cannot be bound ends the service here, before any readiness report.
    if (!server) co_return std::unexpected(std::move(server.error()));

    asio::steady_timer pause(executor, kReadyPause);
    co_await pause.async_wait(asio::use_awaitable);
    auto ready = co_await admission.notify_ready();
    if (!ready) co_return std::unexpected(ready.error().context("не удалось уведомить observer о готовности"));

    // The service stays up until the server's wait returns; the task then ends with success.
    co_await server->wait();
    co_return core::Result<void>{};
}

}  // namespace

asio::awaitable<core::Result<void>> run(core::ServiceAddrs addrs) {
    const auto executor = co_await asio::this_coro::executor;
    auto observer = co_await rpc::ObserverClient::connect(executor, addrs.observer);
    if (!observer) co_return std::unexpected(std::move(observer.error()));

    auto end = co_await rpc::run_admitted(std::move(*observer), "gpio", rpc::PermissionDenied::disables,
                                          [addrs](const rpc::Admission& admission) { return serve(addrs, admission); });
    if (!end) co_return std::unexpected(std::move(end.error()));
    // Being disabled is not an error, so `run` still returns success.
    if (*end == rpc::HandshakeEnd::disabled) core::log::debug(kLogTarget, "GPIO disabled");
    co_return core::Result<void>{};
}

}  // namespace zuv::gpio
