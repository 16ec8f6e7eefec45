// MspService for load tests: the simulated flight controller in-process, the daemon on loopback
// TCP to it, and the service's gRPC server on a free port of [::1] with two worker threads, as in
// the service. Prints "PORT <n>" once it listens and runs until its standard input closes.
// With --position-errors the flight controller answers the position code with '!' (as stock
// firmware does) while a telemetry-like task reads the position every 250 ms.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <future>
#include <iostream>
#include <optional>
#include <string_view>
#include <thread>

#include "core/addresses.hpp"
#include "fcsim/sim.hpp"
#include "msp/daemon/link.hpp"
#include "msp/grpc_service.hpp"
#include "rpc/server.hpp"

namespace asio = boost::asio;
using namespace zuv;

namespace {

struct Running {
    msp::Daemon daemon;
    rpc::Server server;
};

asio::awaitable<core::Result<Running>> start(std::uint16_t fc_port) {
    const auto executor = co_await asio::this_coro::executor;
    msp::TransportConfig transport = msp::TcpTransport{"127.0.0.1:" + std::to_string(fc_port)};
    auto starting = msp::Daemon::start(std::move(transport));
    auto daemon = co_await std::move(starting);
    if (!daemon) co_return std::unexpected(daemon.error());
    auto service = std::make_shared<msp::MspGrpcService>(executor, std::make_shared<msp::DaemonLink>(daemon->client()));
    auto server = rpc::Server::start(executor, core::loopback6(0), msp::method_table(service));
    if (!server) co_return std::unexpected(server.error());
    co_return Running{std::move(*daemon), std::move(*server)};
}

// Reads the position every 250 ms, as the observer's telemetry does, until the loop stops.
asio::awaitable<void> poll_position(msp::DaemonClient client) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        (void)co_await client.get(222);
        timer.expires_after(std::chrono::milliseconds(250));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const bool position_errors = argc > 1 && std::string_view(argv[1]) == "--position-errors";
    fcsim::FcSim sim;
    if (position_errors) sim.script(222, fcsim::Behaviour{.error = true});
    auto fc_port = sim.listen_tcp("127.0.0.1:0");
    if (!fc_port) {
        std::fprintf(stderr, "simulator: %s\n", fc_port.error().display().c_str());
        return 1;
    }
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread workers[2];
    for (auto& t : workers) t = std::thread([&io] { io.run(); });

    std::promise<core::Result<Running>> started;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { started.set_value(co_await start(*fc_port)); }, asio::detached);
    auto running = started.get_future().get();
    int status = 0;
    if (!running) {
        std::fprintf(stderr, "MSP service: %s\n", running.error().display().c_str());
        status = 1;
    } else {
        if (position_errors) asio::co_spawn(io, poll_position(running->daemon.client()), asio::detached);
        std::printf("PORT %u\n", static_cast<unsigned>(running->server.local_endpoint().port()));
        std::fflush(stdout);
        std::string ignored;
        while (std::getline(std::cin, ignored)) {
        }
    }
    std::optional<Running> gone;
    if (running) gone.emplace(std::move(*running));
    asio::post(io, [&gone] { gone.reset(); });
    work.reset();
    io.stop();
    for (auto& t : workers) t.join();
    return status;
}
