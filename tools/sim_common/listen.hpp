#pragma once
// How the simulators take their listening addresses.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include <cstdint>
#include <list>
#include <memory>
#include <string_view>

#include "core/error.hpp"
#include "sim_common/loop.hpp"

namespace zuv::sim_common {

// Opens `acceptor` and listens on `endpoint`. The address is reusable at once (SO_REUSEADDR), so a
// simulator started again takes the port of the one just stopped. On failure it is left closed.
inline boost::system::error_code listen_on(boost::asio::ip::tcp::acceptor& acceptor,
                                           const boost::asio::ip::tcp::endpoint& endpoint) {
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
    if (ec) {
        boost::system::error_code ignored;
        acceptor.close(ignored);
    }
    return ec;
}

// The listening sockets of a simulator, kept by its loop. Called from any thread but the loop's,
// unless said otherwise.
class Listeners {
public:
    explicit Listeners(boost::asio::io_context& io) : io_(io) {}

    // Listens on `endpoint`, then hands the acceptor to `accept` on the loop, to accept
    // connections for as long as it is open. Returns the bound port; a failure reads "cannot
    // listen on {address}: {reason}", with the address as the caller was given it.
    template <class Accept>
    core::Result<std::uint16_t> listen(const boost::asio::ip::tcp::endpoint& endpoint, std::string_view address, Accept accept) {
        auto acceptor = std::make_shared<boost::asio::ip::tcp::acceptor>(io_);
        if (const auto ec = listen_on(*acceptor, endpoint)) return core::fail(fmt::format("cannot listen on {}: {}", address, ec.message()));
        const std::uint16_t port = acceptor->local_endpoint().port();
        run_on_loop(io_, [&] {
            acceptors_.push_back(acceptor);
            accept(acceptor);
        });
        return port;
    }

    // Stops accepting; connections already accepted stay.
    void close_all() {
        run_on_loop(io_, [this] { close_all_on_loop(); });
    }
    // The same, on the loop's own thread.
    void close_all_on_loop() {
        for (auto& acceptor : acceptors_) {
            boost::system::error_code ignored;
            acceptor->close(ignored);
        }
        acceptors_.clear();
    }

private:
    boost::asio::io_context& io_;
    std::list<std::shared_ptr<boost::asio::ip::tcp::acceptor>> acceptors_;  // the loop's
};

}  // namespace zuv::sim_common
