#pragma once
// HTTP/1.x connections of the gateway: requests read header first, one after another
// (keep-alive and pipelining), each answered before the next is read.

#include "gateway/router.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <memory>

namespace zuv::gateway {

// Serves the connection until it closes. `buffer` holds bytes already read from it. A connection
// that held a large reply hands the freed memory back when it ends (freed_memory.hpp).
boost::asio::awaitable<void> serve_http1(boost::asio::ip::tcp::socket socket, boost::beast::flat_buffer buffer,
                                         std::shared_ptr<const Router> router);

}  // namespace zuv::gateway
