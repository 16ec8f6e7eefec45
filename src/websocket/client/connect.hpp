#pragma once
// One connection attempt to a WebSocket server.

#include "core/error.hpp"
#include "websocket/client/connection.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace zuv::websocket::client {

// Parses the URL, resolves its host (off the runtime's threads), keeps the first address that
// accepts TCP, performs the opening handshake and returns the two halves. A failure is the
// client's error text. No time limit of its own: the caller bounds the attempt.
boost::asio::awaitable<core::Result<Session>> connect(std::string url, Settings settings);

}  // namespace zuv::websocket::client
