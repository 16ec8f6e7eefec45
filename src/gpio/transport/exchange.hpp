#pragma once
// One request and its reply on the connected stream: a write phase and a read phase, each bounded
// by 300 ms, the read phase measured from the end of the write.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>

#include "core/error.hpp"
#include "gpio/transport/frame.hpp"

namespace zuv::gpio::transport {

inline constexpr std::chrono::milliseconds kPhaseLimit{300};

// The reply, whatever its status, or the failure's text: "timed out", "write zero", "early eof"
// or the system's text. After a failure the stream is in an unknown state (a reply may still be
// on its way), and the caller must not use it for another exchange.
boost::asio::awaitable<core::Result<Reply>> exchange(boost::asio::ip::tcp::socket& socket, const Request& request);

}  // namespace zuv::gpio::transport
