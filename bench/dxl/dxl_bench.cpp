// DxlService reads under load: the simulated flight controller with the emulated bus (return
// delay 0) in-process, the MSP service and the DXL service each on a runtime of two workers as in
// the module, and 1, 16 and 64 clients each reading its own module over gRPC as fast as answers
// come. Prints transactions per second and latencies beside the floor the 3 ms pause sets
// (at most 333 transactions a second), and how evenly the clients were served (FIFO: no client
// starves). Every reply is checked. Runs for a bounded time per round.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "core/addresses.hpp"
#include "dxl/grpc_service.hpp"
#include "dxlsim/bus.hpp"
#include "fcsim/sim.hpp"
#include "msp/daemon/link.hpp"
#include "msp/grpc_service.hpp"
#include "rpc/server.hpp"
#include "rpc/unary.hpp"

namespace asio = boost::asio;
using namespace zuv;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Each round lasts at most this long. A call that starts just before the end still finishes, so a
// round can run slightly past 4 s.
constexpr auto kRound = 4s;
// Caps each client's calls, so a round also ends early when answers come fast.
constexpr std::size_t kMaxCallsPerClient = 5000;

// An io_context run by two threads, standing in for one runtime. The work guard keeps run() from
// returning while the context is idle. The destructor releases the guard, stops the context and
// joins both threads.
class Workers {
public:
    Workers() {
        for (auto& t : threads_) t = std::thread([this] { io_.run(); });
    }
    ~Workers() {
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }
    asio::any_io_executor executor() { return io_.get_executor(); }
    // Spawns the task on this runtime and blocks the calling thread until the task finishes. The
    // coroutine captures p and task by reference, which stays valid only because run waits at
    // f.get() before returning.
    template <class T>
    T run(asio::awaitable<T> task) {
        std::promise<T> p;
        auto f = p.get_future();
        asio::co_spawn(io_, [&]() -> asio::awaitable<void> { p.set_value(co_await std::move(task)); }, asio::detached);
        return f.get();
    }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    std::thread threads_[2];
};

// Results shared by all clients of one round and changed only under the round's mutex. per_client
// is indexed by the client's position, not by its module id.
struct Sample {
    std::vector<double> latencies_ms;
    std::vector<std::size_t> per_client;
    std::size_t failures = 0;
    std::string first_failure;
    double seconds = 0;
};

// Reads module id over the shared channel until the call cap or the end time. Latency covers the
// whole call, including any queueing behind other clients.
asio::awaitable<void> client(rpc::Channel channel, std::uint8_t id, Clock::time_point end, std::mutex& m, Sample& sample,
                             std::size_t index) {
    const std::string path = "/zuv.dxl.DxlService/ReadButton";
    dxl::DxlDeviceRequest req;
    req.set_id(id);
    const rpc::CallOptions options;
    for (std::size_t n = 0; n < kMaxCallsPerClient && Clock::now() < end; ++n) {
        const auto t0 = Clock::now();
        auto reply = co_await rpc::call<dxl::ButtonData>(channel, path, req, options);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        // The lock is taken after the call returns, so waiting for the reply happens outside it.
        // The client runtime has two threads, so clients can record results at the same time.
        std::lock_guard lock(m);
        // Each module's button register holds its own id.
        if (!reply || reply->data() != id) {
            // The post-increment tests the old count, so only the first failure's text is kept.
            if (sample.failures++ == 0) {
                sample.first_failure = reply ? fmt::format("module {} read {}", id, reply->data()) : reply.error().display();
            }
            // A failed call still counts toward the cap n, but it adds nothing to the latencies or
            // to per_client.
            continue;
        }
        sample.latencies_ms.push_back(ms);
        ++sample.per_client[index];
    }
}

// Takes v by value, so sorting leaves the sample's order alone. The index is p*size, truncated,
// then clamped to the last element. For 200 values: p=0.99 gives index 198, and p=1.0 gives 200,
// which is clamped to 199, the maximum.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main() {
    fcsim::FcSim sim(fcsim::FcSim::Options{.board_identifier = "VLD7"});
    dxlsim::DxlBus::Options bus_options;
    bus_options.return_delay = 0;
    auto bus = std::make_shared<dxlsim::DxlBus>(bus_options);
    // Adds 64 modules, one for each client of the largest round. Client i reads id i+1. Register
    // 27 of each module holds its own id, which is what client checks every reply against.
    for (int id = 1; id <= 64; ++id) {
        bus->add(static_cast<std::uint8_t>(id), "button");
        bus->set_registers(static_cast<std::uint8_t>(id), 27, {static_cast<std::uint8_t>(id)});
    }
    sim.set_addon_bus(bus);
    // Port 0 lets the system choose a free port; the chosen port is returned.
    auto fc_port = sim.listen_tcp("127.0.0.1:0");
    if (!fc_port) {
        std::fprintf(stderr, "simulator: %s\n", fc_port.error().display().c_str());
        return 1;
    }

    // Three separate runtimes, so the MSP service, the DXL service and the clients never share
    // worker threads.
    Workers msp_rt, dxl_rt, clients_rt;
    // The port is passed as a coroutine parameter, so it is copied into the coroutine frame
    // instead of being captured.
    auto msp_daemon = msp_rt.run([](std::uint16_t port) -> asio::awaitable<core::Result<msp::Daemon>> {
        msp::TransportConfig transport = msp::TcpTransport{"127.0.0.1:" + std::to_string(port)};
        auto starting = msp::Daemon::start(std::move(transport));
        co_return co_await std::move(starting);
    }(*fc_port));
    if (!msp_daemon) {
        std::fprintf(stderr, "MSP daemon: %s\n", msp_daemon.error().display().c_str());
        return 1;
    }
    auto msp_service = std::make_shared<msp::MspGrpcService>(msp_rt.executor(), std::make_shared<msp::DaemonLink>(msp_daemon->client()));
    auto msp_server = rpc::Server::start(msp_rt.executor(), core::loopback6(0), msp::method_table(msp_service));
    if (!msp_server) return 1;

    // The DXL service reaches the MSP service over gRPC, through a channel on the DXL runtime.
    auto msp_channel = dxl_rt.run(rpc::Channel::connect(dxl_rt.executor(), msp_server->local_endpoint()));
    if (!msp_channel) return 1;
    auto dxl_service = std::make_shared<const dxl::DxlGrpcService>(dxl::DxlBridge(dxl_rt.executor(), std::move(*msp_channel)));
    auto dxl_server = rpc::Server::start(dxl_rt.executor(), core::loopback6(0), dxl::method_table(dxl_service));
    if (!dxl_server) return 1;
    auto channel = clients_rt.run(rpc::Channel::connect(clients_rt.executor(), dxl_server->local_endpoint()));
    if (!channel) return 1;

    // Drops the bus traffic from setup, so the first round's slow count covers only its own calls.
    bus->clear_log();
    std::printf("DxlService ReadButton, emulated bus at 1 Mbaud, return delay 0; floor of the 3 ms pause: 333 tx/s\n");
    std::printf("%8s %10s %9s %9s %9s %10s %22s %9s\n", "clients", "tx/s", "p50 ms", "p99 ms", "max ms", "bus >10ms",
                "calls per client min/max", "failures");
    for (std::size_t clients : {1, 16, 64}) {
        Sample sample;
        sample.per_client.assign(clients, 0);
        std::mutex m;
        const auto start = Clock::now();
        const auto end = start + kRound;
        std::vector<std::future<void>> done;
        for (std::size_t i = 0; i < clients; ++i) {
            // All clients share one channel. use_future lets the main thread wait for each of
            // them.
            done.push_back(asio::co_spawn(clients_rt.executor(),
                                          client(*channel, static_cast<std::uint8_t>(i + 1), end, m, sample, i),
                                          asio::use_future));
        }
        for (auto& f : done) f.get();
        // Timed to the last client's finish. tx/s counts only successful calls, because failures
        // add no latency entries.
        sample.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        // The gap between the fewest and the most calls any client made shows how evenly the
        // clients were served.
        const auto [lo, hi] = std::minmax_element(sample.per_client.begin(), sample.per_client.end());
        // Transactions that held the bus for more than 10 ms, from the emulator's log: a packet
        // and its answer more than 10 ms apart.
        const auto log = bus->log();
        bus->clear_log();
        std::size_t slow = 0;
        // Treats the log as alternating packet and answer entries. The condition i + 1 < size
        // skips an unpaired last entry. For example, a packet at 0 ms answered at 12 ms counts as
        // one slow transaction.
        for (std::size_t i = 0; i + 1 < log.size(); i += 2) slow += log[i + 1].at - log[i].at > 10ms ? 1 : 0;
        std::printf("%8zu %10.1f %9.2f %9.2f %9.2f %10zu %10zu / %-10zu %9zu\n", clients,
                    static_cast<double>(sample.latencies_ms.size()) / sample.seconds, percentile(sample.latencies_ms, 0.5),
                    percentile(sample.latencies_ms, 0.99), percentile(sample.latencies_ms, 1.0), slow, *lo, *hi,
                    sample.failures);
        if (sample.failures > 0) std::printf("         first failure: %s\n", sample.first_failure.c_str());
        std::fflush(stdout);
    }
    // Both servers stop before the daemon they call through. The daemon's stop runs on its own
    // runtime, and the main thread blocks until it completes.
    dxl_server->stop();
    msp_server->stop();
    msp_rt.run([](msp::Daemon& d) -> asio::awaitable<int> {
        co_await d.stop();
        co_return 0;
    }(*msp_daemon));
    return 0;
}
