// Throughput of the MSP daemon against the simulated flight controller over loopback TCP:
// calls per second (what callers see) beside exchanges per second (what crosses the link), and
// the simulator's raw round trip through a bare transmitter, which bounds the exchange rate.

#include <benchmark/benchmark.h>

#include <boost/asio.hpp>

#include <atomic>
#include <future>
#include <thread>

#include "fcsim/sim.hpp"
#include "msp/codec/decode.hpp"
#include "msp/codec/encode.hpp"
#include "msp/daemon/daemon.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using zuv::msp::Daemon;
using zuv::msp::DaemonClient;
namespace fcsim = zuv::fcsim;

// One simulator, one daemon and a two-thread event loop (like a service runtime) for the process.
struct Rig {
    fcsim::FcSim sim;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    std::optional<Daemon> daemon;
    std::string address;

    Rig() {
        address = "127.0.0.1:" + std::to_string(sim.listen_tcp("127.0.0.1:0").value());
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
        auto started = asio::co_spawn(io, [this]() -> asio::awaitable<bool> {
            // Named arguments: g++ 12 mishandles temporaries inside a co_await expression.
            zuv::msp::TransportConfig transport = zuv::msp::TcpTransport{address};
            zuv::msp::DaemonOptions options;
            auto d = co_await Daemon::start(std::move(transport), std::move(options));
            if (!d) co_return false;
            daemon.emplace(std::move(*d));
            co_return true;
        }, asio::use_future);
        if (!started.get()) std::abort();
    }
    ~Rig() {
        asio::co_spawn(io, daemon->stop(), asio::use_future).get();
        work.reset();
        for (auto& t : threads) t.join();
    }
    std::size_t exchanges() { return sim.received_count(); }

    // Built by main before the benchmarks and torn down after them, while everything it uses
    // still exists.
    static Rig*& instance() {
        static Rig* rig = nullptr;
        return rig;
    }
    static Rig& get() { return *instance(); }
};

// One round: `waiters` concurrent GETs spread over `codes` codes, all awaited.
void run_round(Rig& rig, int waiters, int codes) {
    static constexpr std::uint16_t code_table[] = {108, 109, 102, 110, 130, 101, 150, 105, 104, 222};
    // Shared with the coroutines: the last one may still be inside set_value when the wait returns.
    struct Round {
        std::atomic<int> left;
        std::promise<void> done;
    };
    auto round = std::make_shared<Round>();
    round->left = waiters;
    auto finished = round->done.get_future();
    DaemonClient client = rig.daemon->client();
    for (int i = 0; i < waiters; ++i) {
        const std::uint16_t code = code_table[i % codes];
        asio::co_spawn(rig.io, [round, client, code]() -> asio::awaitable<void> {
            auto r = co_await client.get(code);
            if (!r || !r->success) std::abort();
            if (round->left.fetch_sub(1) == 1) round->done.set_value();
        }, asio::detached);
    }
    finished.wait();
}

void report(benchmark::State& state, Rig& rig, std::size_t exchanges_before, int calls_per_round) {
    const auto exchanges = static_cast<double>(rig.exchanges() - exchanges_before);
    state.counters["calls"] = benchmark::Counter(static_cast<double>(state.iterations()) * calls_per_round, benchmark::Counter::kIsRate);
    state.counters["exchanges"] = benchmark::Counter(exchanges, benchmark::Counter::kIsRate);
    state.counters["calls_per_exchange"] = static_cast<double>(state.iterations()) * calls_per_round / std::max(1.0, exchanges);
}

void BM_GetOneCode(benchmark::State& state) {
    Rig& rig = Rig::get();
    const int waiters = static_cast<int>(state.range(0));
    const auto before = rig.exchanges();
    for (auto _ : state) run_round(rig, waiters, 1);
    report(state, rig, before, waiters);
}
BENCHMARK(BM_GetOneCode)->Arg(1)->Arg(8)->Arg(64)->UseRealTime()->MinTime(1.0);

void BM_GetTenCodes(benchmark::State& state) {
    Rig& rig = Rig::get();
    const auto before = rig.exchanges();
    for (auto _ : state) run_round(rig, 10, 10);
    report(state, rig, before, 10);
}
BENCHMARK(BM_GetTenCodes)->UseRealTime()->MinTime(1.0);

// GETs while a 50 Hz stream of RC commands runs beside them.
void BM_GetsWithRcStream(benchmark::State& state) {
    Rig& rig = Rig::get();
    std::atomic<bool> streaming{true};
    std::atomic<int> sent{0};
    const zuv::msp::codec::Bytes channels{0xDC, 0x05, 0xDC, 0x05, 0xE8, 0x03, 0xDC, 0x05};
    DaemonClient client = rig.daemon->client();
    auto stream = asio::co_spawn(rig.io, [&]() -> asio::awaitable<void> {
        asio::steady_timer tick(co_await asio::this_coro::executor);
        auto next = std::chrono::steady_clock::now();
        while (streaming) {
            auto r = co_await client.set(200, channels);
            if (!r) std::abort();
            ++sent;
            next += 20ms;
            tick.expires_at(next);
            co_await tick.async_wait(asio::use_awaitable);
        }
    }, asio::use_future);
    const int waiters = static_cast<int>(state.range(0));
    const auto before = rig.exchanges();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) run_round(rig, waiters, 1);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    streaming = false;
    stream.wait();
    // The simulator also counted the RC commands; only GET exchanges are reported as exchanges.
    report(state, rig, before + static_cast<std::size_t>(sent.load()), waiters);
    state.counters["rc_sets_per_s"] = sent.load() / seconds;
}
BENCHMARK(BM_GetsWithRcStream)->Arg(1)->Arg(8)->UseRealTime()->MinTime(1.0);

// The link's limit: one request and its reply through a bare transmitter, no daemon.
void BM_SimulatorRoundTrip(benchmark::State& state) {
    Rig& rig = Rig::get();
    auto link = zuv::msp::transmitters::TcpTransmitter::connect(rig.address).value();
    zuv::msp::codec::Bytes scratch;
    const auto request = zuv::msp::codec::encode_get(scratch, 108, {}).value();
    zuv::msp::codec::MspDecoder decoder;
    std::vector<zuv::msp::codec::MspFrame> frames;
    for (auto _ : state) {
        decoder.reset();
        frames.clear();
        auto reply = link->transact(request, [&](std::span<const std::uint8_t> chunk) {
            decoder.feed(chunk, frames);
            return !frames.empty();
        });
        if (!reply) std::abort();
    }
    state.counters["exchanges"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SimulatorRoundTrip)->UseRealTime()->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    {
        Rig rig;
        Rig::instance() = &rig;
        benchmark::RunSpecifiedBenchmarks();
        Rig::instance() = nullptr;
    }
    benchmark::Shutdown();
    return 0;
}
