#pragma once
// The gateway's HTTP server: one listener, one task per connection, HTTP/1.1 and HTTP/2 with
// prior knowledge on the same port (told apart by the HTTP/2 connection preface).

#include "core/error.hpp"
#include "gateway/router.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>

namespace zuv::gateway {

inline constexpr int kListenBacklog = 128;

// Binds and listens on `address` with a backlog of 128 (rpc::listen_on). The address may be
// reused at once after a stop (SO_REUSEADDR); a second live listener on it still fails. The error
// is the operating system's text; the log has it with the address.
core::Result<boost::asio::ip::tcp::acceptor> bind_listener(boost::asio::any_io_executor executor,
                                                           const boost::asio::ip::tcp::endpoint& address);

// Accepts forever, each connection served in a task of its own on the runtime. A connection
// aborted, reset or refused before it was accepted is skipped; any other accept error is logged
// "accept error: {}" and accepting pauses for 1 s.
boost::asio::awaitable<core::Result<void>> serve_task(boost::asio::ip::tcp::acceptor listener,
                                                      std::shared_ptr<const Router> router);

// Serves one accepted connection until it closes.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<const Router> router);

}  // namespace zuv::gateway
