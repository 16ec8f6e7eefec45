// The REST gateway for load tests, with the real backends behind it in-process: the simulated
// flight controller and its emulated bus (one button module at id 1 answering without delay),
// the MSP daemon and MspService, DxlService over the MSP passthrough, and the gateway's server,
// each on a free port of loopback, on two worker threads as a service has. The vision manager
// is an outside program: its port, if given as the argument, is where the gateway's vision
// routes go (bench/gateway runs the stand-in there). Prints "MSP <port>", "DXL <port>" and
// "GATEWAY <port>" once all listen, and runs until its standard input closes.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "common/msp_backend.hpp"
#include "common/serve.hpp"
#include "core/addresses.hpp"
#include "core/log.hpp"
#include "dxl/grpc_service.hpp"
#include "dxlsim/bus.hpp"
#include "fcsim/sim.hpp"
#include "gateway/routers/mod.hpp"
#include "gateway/serve.hpp"
#include "rpc/server.hpp"

namespace asio = boost::asio;
using namespace zuv;

namespace {

struct Running {
    bench::MspBackend msp;
    rpc::Server dxl;
    asio::ip::tcp::endpoint gateway;
};

asio::awaitable<core::Result<Running>> start(std::uint16_t fc_port, std::uint16_t vision_port) {
    const auto executor = co_await asio::this_coro::executor;
    auto msp = co_await bench::start_msp_backend(fc_port);
    if (!msp) co_return std::unexpected(msp.error());
    const auto msp_address = msp->server.local_endpoint();

    auto dxl_service = std::make_shared<const dxl::DxlGrpcService>(
        dxl::DxlBridge(executor, rpc::Channel::lazy(executor, msp_address)));
    auto dxl_server = rpc::Server::start(executor, core::loopback6(0), dxl::method_table(dxl_service));
    if (!dxl_server) co_return std::unexpected(dxl_server.error());

    // The navigation manager is not part of this load; its routes are not used.
    const auto settings = gateway::routers::channel_settings();
    gateway::routers::Clients clients{rpc::Channel::lazy(executor, msp_address, settings),
                                      rpc::Channel::lazy(executor, core::loopback6(9), settings),
                                      rpc::Channel::lazy(executor, core::loopback6(vision_port), settings),
                                      rpc::Channel::lazy(executor, dxl_server->local_endpoint(), settings)};
    auto listener = gateway::bind_listener(executor, core::loopback6(0));
    if (!listener) co_return std::unexpected(listener.error());
    const auto gateway_address = listener->local_endpoint();
    asio::co_spawn(
        executor,
        [](asio::ip::tcp::acceptor l, std::shared_ptr<const gateway::Router> r) -> asio::awaitable<void> {
            (void)co_await gateway::serve_task(std::move(l), std::move(r));
        }(std::move(*listener), gateway::routers::build_router(clients)),
        asio::detached);
    co_return Running{std::move(*msp), std::move(*dxl_server), gateway_address};
}

}  // namespace

int main(int argc, char** argv) {
    // Failed calls show on standard error, as the services log them.
    core::log::init_logger("error");
    const auto vision_port = static_cast<std::uint16_t>(argc > 1 ? std::atoi(argv[1]) : 9);
    fcsim::FcSim sim;
    dxlsim::DxlBus::Options bus_options;
    bus_options.return_delay = 0;
    auto bus = std::make_shared<dxlsim::DxlBus>(bus_options);
    bus->add(1, "button");
    sim.set_addon_bus(bus);
    auto fc_port = sim.listen_tcp("127.0.0.1:0");
    if (!fc_port) {
        std::fprintf(stderr, "simulator: %s\n", fc_port.error().display().c_str());
        return 1;
    }
    return bench::serve_until_stdin_closes("start-up", [&] { return start(*fc_port, vision_port); }, [](asio::io_context&, const Running& running) {
        std::printf("MSP %u\nDXL %u\nGATEWAY %u\n", static_cast<unsigned>(running.msp.server.local_endpoint().port()),
                    static_cast<unsigned>(running.dxl.local_endpoint().port()), static_cast<unsigned>(running.gateway.port()));
    });
}
