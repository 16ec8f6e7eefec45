/*
 * Runs the MSP service's life. `main` connects to the observer and, once admitted, calls `run`.
 * `run` steps in order: fetch the MSP config, pick the transport, start the daemon, read the board
 * identity, select the drone's config by that identity, start the gRPC server, pause, report
 * readiness, and wait for the server. Each failing step returns its error with a context text. The
 * later steps that fail stop the daemon explicitly. `JoinOnTeardown` joins the daemon thread
 * whenever `run`'s frame is destroyed.
 */
#include "msp/lib.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <google/protobuf/empty.pb.h>

#include <chrono>
#include <memory>

#include "core/log.hpp"
#include "msp/daemon/link.hpp"
#include "msp/grpc_service.hpp"
#include "proto/board_info_debug.hpp"
#include "rpc/server.hpp"
#include "rpc/unary.hpp"

namespace zuv::msp {

namespace asio = boost::asio;
namespace log = core::log;

namespace {

constexpr std::string_view kGetMspConfig = "/zuv.config.ConfigService/GetMSPConfig";
constexpr std::string_view kSelectConfigByDrone = "/zuv.config.ConfigService/SelectConfigByDrone";

// A service stopped by a signal is torn down without resuming its body, so the body's own
// `stop()` never runs. Its daemon thread must still end here: left running, it would deliver
// replies into a destroyed runtime and log while the process exits.
struct JoinOnTeardown {
    Daemon& daemon;
    // Runs when `run`'s frame is destroyed, whether after a return or when a signal abandons the
    // coroutine mid-await.
    ~JoinOnTeardown() { daemon.stop_and_join(); }
};
// Peers may start accepting calls at once; the pause gives clients that race the readiness
// report a listening server.
constexpr std::chrono::milliseconds kReadyPause{100};

// Turns an RPC status into a core error and adds the failed step's context.
core::Error status_error(const rpc::Status& status, std::string context) {
    return status.to_error().context(std::move(context));
}

}  // namespace

core::Result<TransportConfig> transport_for(const config::MspConfig& cfg) {
    // Only the exact text "serial" selects the serial link; any other value, empty included, falls
    // through to TCP.
    if (cfg.transport() == "serial") {
        log::info(kLogTarget, "Выбрана конфигурация передатчика - serial (адрес: {}, скорость: {})", cfg.serial_port(),
                  cfg.baudrate());
        return SerialTransport{cfg.serial_port(), cfg.baudrate()};
    }
    log::info(kLogTarget, "Выбрана конфигурация передатчика - tcp (адрес: {}:{})", cfg.ip(), cfg.port());
    // The port is checked only for TCP. For example, 70000 or -1 is refused here, before any
    // daemon starts.
    if (cfg.port() < 0 || cfg.port() > 65535) {
        return core::fail(fmt::format("flight controller port {} is outside 0 to 65535", cfg.port()));
    }
    // A host containing ':' that is not already bracketed is taken as IPv6. Host "h1:h2" with port
    // 5760 becomes "[h1:h2]:5760", while "[h1:h2]" is kept as "[h1:h2]:5760".
    const bool ipv6 = cfg.ip().find(':') != std::string::npos && !cfg.ip().starts_with('[');
    return TcpTransport{ipv6 ? fmt::format("[{}]:{}", cfg.ip(), cfg.port()) : fmt::format("{}:{}", cfg.ip(), cfg.port())};
}

asio::awaitable<core::Result<void>> run(const core::ServiceAddrs& addrs, const rpc::Admission& admission,
                                        DaemonOptions daemon_options) {
    const auto executor = co_await asio::this_coro::executor;

    auto config = co_await rpc::Channel::connect(executor, addrs.config);
    if (!config) co_return std::unexpected(config.error().context("не удалось подключиться к config сервису"));

    auto msp_config = co_await rpc::call<config::MspConfig>(*config, std::string(kGetMspConfig), config::GetConfigRequest{});
    if (!msp_config) co_return std::unexpected(status_error(msp_config.error(), "не удалось получить MSP конфигурацию"));

    auto transport = transport_for(*msp_config);
    if (!transport) co_return std::unexpected(transport.error().context("не удалось создать MSP daemon"));
    auto starting = Daemon::start(std::move(*transport), daemon_options);
    // `Daemon::start` hands back an awaitable; the daemon exists only once it has been awaited.
    auto daemon = co_await std::move(starting);
    if (!daemon) co_return std::unexpected(daemon.error().context("не удалось создать MSP daemon"));
    // Declared only after the daemon started, so a failed start has nothing to join.
    const JoinOnTeardown join_on_teardown{*daemon};
    log::debug(kLogTarget, "MSP Daemon started");

    auto service = std::make_shared<MspGrpcService>(executor, std::make_shared<DaemonLink>(daemon->client()));

    log::debug(kLogTarget, "Попытка получения данных о плате");
    auto board = co_await service->get_board_info();
    if (!board) co_return std::unexpected(status_error(board.error(), "не удалось получить данные о плате"));
    // The check avoids building the full board dump when debug logging is off.
    if (log::enabled(log::Level::debug, kLogTarget)) log::write(log::Level::debug, kLogTarget, proto::board_info_debug(*board));
    log::debug(kLogTarget, "Detected drone board: {}", board->board_identifier());

    config::SelectedDroneRequest select;
    // The board identifier read from the flight controller is the name the config service selects
    // the drone's configuration by.
    select.set_name(board->board_identifier());
    auto selected = co_await rpc::call<google::protobuf::Empty>(*config, std::string(kSelectConfigByDrone), select);
    if (!selected) co_return std::unexpected(status_error(selected.error(), "не удалось выбрать конфигурацию дрона"));

    // The server listens before readiness is reported, so a failure to bind is a start-up failure.
    // Keep-alive finds clients that vanished without closing their connections.
    auto server = rpc::Server::start(executor, addrs.msp, method_table(service), {.keepalive_idle = std::chrono::seconds(60)});
    if (!server) {
        // The daemon is stopped before the error returns.
        co_await daemon->stop();
        log::debug(kLogTarget, "MSP daemon stopped");
        co_return std::unexpected(server.error().context("MSP gRPC server ошибка"));
    }
    log::debug(kLogTarget, "MSP gRPC server listening on {}", core::endpoint_text(addrs.msp));

    asio::steady_timer pause(executor, kReadyPause);
    // Waits `kReadyPause` (100 ms) on the executor before readiness, so racing clients find the
    // listener.
    co_await pause.async_wait(asio::use_awaitable);

    auto ready = co_await admission.notify_ready();
    if (!ready) co_return std::unexpected(ready.error().context("не удалось уведомить observer о готовности"));
    log::debug(kLogTarget, "MSP service ready, notify Observer");

    // The server ending for any reason is treated as a failure, so `run` never returns success.
    co_await server->wait();
    co_await daemon->stop();
    log::debug(kLogTarget, "MSP daemon stopped");
    co_return core::fail("MSP gRPC server ошибка");
}

asio::awaitable<core::Result<void>> main(core::ServiceAddrs addrs) {
    const auto executor = co_await asio::this_coro::executor;
    auto observer = co_await rpc::ObserverClient::connect(executor, addrs.observer);
    if (!observer) co_return std::unexpected(observer.error());

    // A denial by the observer ends the handshake as disabled, and `main` then reports success
    // after a debug log.
    auto end = co_await rpc::run_admitted(
        std::move(*observer), "msp", rpc::PermissionDenied::disables,
        [&addrs](const rpc::Admission& admission) -> asio::awaitable<core::Result<void>> {
            log::debug(kLogTarget, "MSP Service allowed to start by Observer");
            // `run` gets default daemon options here.
            co_return co_await run(addrs, admission);
        });
    if (!end) co_return std::unexpected(end.error());
    if (*end == rpc::HandshakeEnd::disabled) log::debug(kLogTarget, "MSP disabled");
    co_return core::Result<void>{};
}

}  // namespace zuv::msp
