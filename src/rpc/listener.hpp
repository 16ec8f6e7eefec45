#pragma once
// How every server of a service takes its address (the gRPC server, the REST gateway). A service
// that cannot take it ends with a fixed error text that names neither the address nor the cause,
// so the failure is logged here with both.

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace zuv::rpc {

// Opens `acceptor` and listens on `address` with `backlog`: IPv6 only for an IPv6 address, and
// reusable at once after a stop (SO_REUSEADDR; a live listener on it still refuses). A failure is
// logged "cannot listen on {address}: {reason}" at error level and returned.
boost::system::error_code listen_on(boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::ip::tcp::endpoint& address,
                                    int backlog);

}  // namespace zuv::rpc
