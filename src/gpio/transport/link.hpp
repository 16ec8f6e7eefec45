#pragma once
// The one link to the ESP32 that every call shares. A call takes its turn (first come, first
// served), then runs its exchange; exactly one exchange is on the wire at a time.
//
// A reply carries nothing that ties it to its request, so the link never lets a stale byte be
// read as an answer: after an exchange that did not end cleanly the connection is closed, input
// left over from earlier is discarded before each request, and a closed connection is opened
// again (one attempt, bounded) at the start of the next exchange.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "core/async_mutex.hpp"
#include "core/error.hpp"
#include "gpio/transport/frame.hpp"

namespace zuv::gpio::transport {

inline constexpr std::chrono::milliseconds kReconnectLimit{1000};

class Link {
public:
    // `socket` is connected to `address`, which is used again to reconnect.
    Link(boost::asio::ip::tcp::socket socket, std::string address);

    using Turn = core::AsyncMutex::Guard;
    // Waits for the link without a time limit; a cancelled wait leaves the queue.
    boost::asio::awaitable<std::expected<Turn, boost::system::error_code>> take_turn() { return turn_.lock(); }

    // Exchanges for the holder of a turn. A non-zero status fails with "ESP32 error for set pin {}"
    // or "ESP32 error for pin {}" (the pin index) and keeps the connection.
    boost::asio::awaitable<core::Result<void>> write_pin(std::uint8_t pin_index, std::uint16_t value);
    boost::asio::awaitable<core::Result<std::uint16_t>> read_pin(std::uint8_t pin_index);

private:
    boost::asio::awaitable<core::Result<Reply>> run(const Request& request);
    boost::asio::awaitable<core::Result<void>> reconnect();
    // Reads away whatever has arrived since the last exchange, without waiting. False when the
    // connection turned out to be closed (it is then closed on our side too).
    bool discard_pending();
    void close();

    core::AsyncMutex turn_;
    boost::asio::ip::tcp::socket socket_;  // used only by the holder of a turn
    const std::string address_;
};

}  // namespace zuv::gpio::transport
