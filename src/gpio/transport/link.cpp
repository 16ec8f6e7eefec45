/*
 * Runs every ESP32 exchange for the holder of a turn on `turn_`. Each `run` first reads away stale
 * input without blocking. If that finds the socket closed, it reconnects once within
 * `kReconnectLimit`, then runs the exchange. A failed exchange closes the socket, which makes the
 * next `run` reconnect. `write_pin` and `read_pin` build the request and turn a non-zero status
 * into an error, but leave the connection open.
 */
#include "gpio/transport/link.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <fmt/format.h>

#include <array>

#include "core/log.hpp"
#include "gpio/transport/connect.hpp"
#include "gpio/transport/exchange.hpp"

namespace zuv::gpio::transport {

namespace asio = boost::asio;
namespace log = core::log;
using boost::system::error_code;

namespace {

constexpr std::string_view kLogTarget = "zuv_api_gpio";
// Enough to clear any late replies; a board that keeps sending is not waited out.
constexpr int kDiscardReads = 64;

}  // namespace

// `turn_` is declared before `socket_`, so it takes the socket's executor before the socket is
// moved.
Link::Link(asio::ip::tcp::socket socket, std::string address)
    : turn_(socket.get_executor()), socket_(std::move(socket)), address_(std::move(address)) {}

void Link::close() {
    error_code ignored;
    // After `close`, `is_open` is false, so the next `discard_pending` returns false and `run`
    // reconnects.
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
}

bool Link::discard_pending() {
    if (!socket_.is_open()) return false;
    error_code ec;
    // In non-blocking mode `read_some` reports `would_block` instead of waiting for input.
    socket_.non_blocking(true, ec);
    if (ec) {
        close();
        return false;
    }
    std::array<std::uint8_t, 256> sink{};
    for (int i = 0; i < kDiscardReads; ++i) {
        socket_.read_some(asio::buffer(sink), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) return true;
        if (ec) {  // the end of the stream or a broken connection
            close();
            return false;
        }
    }
    // After 64 full reads the function stops and returns true, even if more data is still
    // arriving.
    return true;
}

asio::awaitable<core::Result<void>> Link::reconnect() {
    auto connected = co_await connect_within(address_, kReconnectLimit);
    if (!connected) {
        log::warn(kLogTarget, "ESP32 reconnection to {} failed: {}", address_, connected.error().display());
        co_return std::unexpected(std::move(connected.error()));
    }
    // The new socket replaces the closed one; the blocking mode set earlier belonged to the old
    // socket.
    socket_ = std::move(*connected);
    log::info(kLogTarget, "ESP32 reconnected at {}", address_);
    co_return core::Result<void>{};
}

asio::awaitable<core::Result<Reply>> Link::run(const Request& request) {
    if (!discard_pending()) {
        if (auto up = co_await reconnect(); !up) co_return std::unexpected(std::move(up.error()));
    }
    auto reply = co_await exchange(socket_, request);
    if (!reply) close();  // a reply may still be on its way: never read it as the next one's
    co_return reply;
}

asio::awaitable<core::Result<void>> Link::write_pin(std::uint8_t pin_index, std::uint16_t value) {
    const Request request{Op::write, pin_index, value};
    auto reply = co_await run(request);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    // For example, status 3 for pin index 1 fails with "ESP32 error for set pin 1", and the socket
    // stays open.
    if (reply->status != 0) co_return core::fail(fmt::format("ESP32 error for set pin {}", pin_index));
    co_return core::Result<void>{};
}

asio::awaitable<core::Result<std::uint16_t>> Link::read_pin(std::uint8_t pin_index) {
    const Request request{Op::read, pin_index, 0};
    auto reply = co_await run(request);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (reply->status != 0) co_return core::fail(fmt::format("ESP32 error for pin {}", pin_index));
    co_return reply->value;
}

}  // namespace zuv::gpio::transport
