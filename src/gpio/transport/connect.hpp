#pragma once
// Opening the TCP connection to the ESP32 from its address text ("host:port").

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace zuv::gpio::transport {

struct HostPort {
    std::string host;  // brackets stripped
    std::uint16_t port = 0;
};

// Splits at the last colon, so "::1:5759" and "[::1]:5759" both name port 5759 on ::1. A port
// that is not a number from 0 to 65535 is "invalid port value".
core::Result<HostPort> split_address(std::string_view address);

// A literal IP is used as it is; any other name goes to the system resolver, whose blocking
// lookup runs on the resolver's own thread, never on the service's workers. Every address found
// is tried in turn, the last failure is the error. The connected socket has TCP_NODELAY on, so
// each 4-byte request leaves at once. No time limit of its own beyond the system's.
boost::asio::awaitable<core::Result<boost::asio::ip::tcp::socket>> connect(std::string address);

// `connect` bounded as a whole (resolution and connection together): "timed out" once `limit`
// has passed, leaving nothing behind that holds the caller.
boost::asio::awaitable<core::Result<boost::asio::ip::tcp::socket>> connect_within(std::string address,
                                                                                   std::chrono::milliseconds limit);

}  // namespace zuv::gpio::transport
