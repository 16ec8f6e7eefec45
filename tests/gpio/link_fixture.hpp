/*
 * Gives each GpioLink test a running GpioGrpcService reached over a real RPC channel, with an
 * Esp32Sim board at the far end of its Link. SetUp builds the chain in order: sim listener, TCP
 * socket to it, Link, RPC server on an IPv6 loopback port, channel to that server; a fatal
 * assertion at any step leaves the test body unrun. Tests then call set or get, use start and
 * finish for calls they want to overlap or abandon, and use hold_link to occupy the Link.
 */
#pragma once
// GpioService served on a free loopback port over a link to the simulated ESP32 board, with a
// client channel to it: everything the service tests need, in-process.

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "esp32sim/sim.hpp"
#include "gpio.pb.h"
#include "gpio/grpc_service.hpp"
#include "gpio/methods.hpp"
#include "gpio/transport/connect.hpp"
#include "gpio/transport/link.hpp"
#include "rpc/channel.hpp"
#include "rpc/server.hpp"
#include "rpc/unary.hpp"
#include "support/test_runtime.hpp"

namespace zuv::gpio::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Answer = std::expected<PinResponse, rpc::Status>;

// Upper bound on every wait in these tests; a wait that passes it counts as a hang.
inline constexpr auto kBound = 10s;

class GpioLink : public ::testing::Test {
protected:
    void SetUp() override {
        // Port 0 lets the system pick a free port, which sim_address then records for tests that
        // listen on it again.
        auto port = sim.listen_tcp("127.0.0.1:0");
        ASSERT_TRUE(port) << port.error().display();
        sim_address = fmt::format("127.0.0.1:{}", *port);
        auto socket = rt.run(transport::connect(sim_address));
        ASSERT_TRUE(socket) << socket.error().display();
        link = std::make_shared<transport::Link>(std::move(*socket), sim_address);
        auto server = rpc::Server::start(rt.executor(), {asio::ip::address_v6::loopback(), 0},
                                         method_table(std::make_shared<GpioGrpcService>(link)));
        ASSERT_TRUE(server) << server.error().display();
        server_.emplace(std::move(*server));
        auto channel = rt.run(rpc::Channel::connect(rt.executor(), server_->local_endpoint()));
        ASSERT_TRUE(channel) << channel.error().display();
        channel_.emplace(std::move(*channel));
        // Waits until the board has accepted the Link's connection, so tests that count accepted
        // connections start from one.
        ASSERT_TRUE(sim.wait_accepted(1, kBound));
    }

    // Stops the runtime before the members are torn down; rt is declared first, so it is also
    // destroyed last.
    void TearDown() override { rt.stop(); }

    static SetPinRequest set_request(std::string pin, std::uint32_t value) {
        SetPinRequest r;
        r.set_pin(std::move(pin));
        r.set_value(value);
        return r;
    }
    static GetPinRequest get_request(std::string pin) {
        GetPinRequest r;
        r.set_pin(std::move(pin));
        return r;
    }

    // A call started now on `executor`, answered later; a signal on `leave` abandons it as a
    // client that goes away would.
    template <class Req>
    std::future<Answer> start(std::string_view path, Req req, rpc::CallOptions options = {},
                              std::optional<asio::any_io_executor> executor = std::nullopt,
                              asio::cancellation_slot leave = {}) {
        // The lambda holds its own channel, path and request, since the caller's string_view and
        // arguments may be gone before the coroutine runs.
        return asio::co_spawn(
            executor.value_or(rt.executor()),
            [ch = *channel_, path = std::string(path), req = std::move(req), options]() -> asio::awaitable<Answer> {
                co_return co_await rpc::call<PinResponse>(ch, path, req, options);
            },
            asio::bind_cancellation_slot(leave, asio::use_future));
    }
    static Answer finish(std::future<Answer> f) {
        // Throws instead of blocking forever when a call hangs.
        if (f.wait_for(kBound) != std::future_status::ready) throw std::runtime_error("call did not end");
        return f.get();
    }
    Answer set(std::string pin, std::uint32_t value, rpc::CallOptions options = {}) {
        return finish(start(kSetPin, set_request(std::move(pin), value), options));
    }
    Answer get(std::string pin, rpc::CallOptions options = {}) {
        return finish(start(kGetPin, get_request(std::move(pin)), options));
    }

    // Holds the link as a call would, until reset.
    std::optional<transport::Link::Turn> hold_link() {
        auto turn = rt.run(link->take_turn());
        // nullopt when the turn could not be taken.
        if (!turn) return std::nullopt;
        return std::move(*turn);
    }

    test_support::Runtime rt;
    // Passed by a test as the `leave` slot of start to abandon that call.
    asio::cancellation_signal leave;
    esp32sim::Esp32Sim sim;
    std::string sim_address;
    std::shared_ptr<transport::Link> link;
    std::optional<rpc::Server> server_;
    std::optional<rpc::Channel> channel_;
};

// Reads two hex digits per byte, so "0a1f" gives 10 and 31; a trailing odd digit is skipped and a
// pair starting with a non-hex character makes stoul throw.
inline std::vector<std::uint8_t> hex(std::string_view text) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(text.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

}  // namespace zuv::gpio::testing
