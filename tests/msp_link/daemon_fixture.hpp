#pragma once
// A daemon on a one-thread event loop (like a service worker) against the simulator on loopback.

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <future>
#include <thread>

#include "msp/daemon/daemon.hpp"
#include "sim_fixture.hpp"

namespace zuv::msp::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using GetResult = std::expected<Reply, LinkError>;
using SetResult = std::expected<void, LinkError>;

// One event-loop thread, like a service worker: every await of the daemon runs on it.
class DaemonTest : public testing::Test {
protected:
    void SetUp() override {
        runner = std::thread([this] { io.run(); });
        auto p = sim.listen_tcp("127.0.0.1:0");
        ASSERT_TRUE(p.has_value());
        port = *p;
    }
    void TearDown() override {
        if (daemon) stop();
        work.reset();
        runner.join();
    }

    template <typename T>
    std::future<T> spawn(asio::awaitable<T> task) {
        return asio::co_spawn(io, std::move(task), asio::use_future);
    }
    template <typename T>
    static T await(std::future<T>& f, std::chrono::milliseconds bound = 10s) {
        if (f.wait_for(bound) != std::future_status::ready) {
            ADD_FAILURE() << "no result within the bound";
            std::abort();
        }
        return f.get();
    }

    core::Result<Daemon> start(TransportConfig transport, DaemonOptions options = {}) {
        // co_spawn wants a default-constructible result.
        auto f = spawn([](TransportConfig t, DaemonOptions o) -> asio::awaitable<std::optional<core::Result<Daemon>>> {
            co_return co_await Daemon::start(std::move(t), std::move(o));
        }(std::move(transport), std::move(options)));
        return *await(f, 30s);
    }
    void start_tcp(DaemonOptions options = {}) {
        auto d = start(TcpTransport{test::loopback(port)}, std::move(options));
        ASSERT_TRUE(d.has_value()) << d.error().display();
        daemon.emplace(std::move(*d));
    }
    void stop() {
        auto f = spawn(daemon->stop());
        await(f);
        daemon.reset();
    }
    std::future<GetResult> get(std::uint16_t code, codec::Bytes payload = {}) { return spawn(daemon->client().get(code, std::move(payload))); }
    std::future<SetResult> set(std::uint16_t code, codec::Bytes payload, SetCompletion c = SetCompletion::queued) {
        return spawn(daemon->client().set(code, std::move(payload), c));
    }
    // A reply window and a deadline long enough for occupy() to hold the daemon in one exchange
    // for seconds, so that commands queued meanwhile surely form one batch even on a loaded machine.
    static DaemonOptions slow_link() {
        DaemonOptions options;
        options.tcp.reply = 15s;
        options.reply_deadline = 15s;
        return options;
    }
    // Keeps the daemon inside one exchange for `busy` so that commands queued meanwhile form one
    // batch; `busy` must stay inside the link's reply window and the reply deadline.
    std::future<GetResult> occupy(std::chrono::milliseconds busy = 3s) {
        sim.script(1, fcsim::Behaviour{.delay = busy, .times = 1});
        const std::size_t seen = sim.received().size();
        auto f = get(1);
        EXPECT_TRUE(sim.wait_received(seen + 1, test::kBound));
        return f;
    }
    std::vector<std::uint16_t> codes_received() {
        std::vector<std::uint16_t> codes;
        for (const auto& r : sim.received()) codes.push_back(r.code);
        return codes;
    }

    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::thread runner;
    fcsim::FcSim sim;
    std::uint16_t port = 0;
    std::optional<Daemon> daemon;
};

}  // namespace zuv::msp::test
