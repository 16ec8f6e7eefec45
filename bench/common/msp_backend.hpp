#pragma once
// The MSP service as the benchmarks run it in-process: the daemon on loopback TCP to a simulated
// flight controller, and the service's gRPC server on a free port of [::1]. Link zuv_msp_service.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "core/addresses.hpp"
#include "core/error.hpp"
#include "msp/daemon/link.hpp"
#include "msp/grpc_service.hpp"
#include "rpc/server.hpp"

namespace zuv::bench {

struct MspBackend {
    msp::Daemon daemon;
    rpc::Server server;  // goes first, while the daemon still answers
};

// Starts both against the simulator listening on 127.0.0.1:`fc_port`.
inline boost::asio::awaitable<core::Result<MspBackend>> start_msp_backend(std::uint16_t fc_port) {
    const auto executor = co_await boost::asio::this_coro::executor;
    msp::TransportConfig transport = msp::TcpTransport{"127.0.0.1:" + std::to_string(fc_port)};
    auto starting = msp::Daemon::start(std::move(transport));
    auto daemon = co_await std::move(starting);
    if (!daemon) co_return std::unexpected(daemon.error());
    auto service = std::make_shared<msp::MspGrpcService>(executor, std::make_shared<msp::DaemonLink>(daemon->client()));
    auto server = rpc::Server::start(executor, core::loopback6(0), msp::method_table(service));
    if (!server) co_return std::unexpected(server.error());
    co_return MspBackend{std::move(*daemon), std::move(*server)};
}

}  // namespace zuv::bench
