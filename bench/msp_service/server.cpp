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
#include <string_view>

#include "common/msp_backend.hpp"
#include "common/serve.hpp"
#include "fcsim/sim.hpp"

namespace asio = boost::asio;
using namespace zuv;

namespace {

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
    return bench::serve_until_stdin_closes("MSP service", [&] { return bench::start_msp_backend(*fc_port); }, [&](asio::io_context& io, const bench::MspBackend& running) {
        if (position_errors) asio::co_spawn(io, poll_position(running.daemon.client()), asio::detached);
        std::printf("PORT %u\n", static_cast<unsigned>(running.server.local_endpoint().port()));
    });
}
