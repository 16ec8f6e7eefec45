/*
 * Opens, configures, binds and listens on a TCP acceptor in one pass, stopping at the first step
 * that fails. On any failure it logs the address with the reason, closes the acceptor and returns
 * the error, so the caller gets back a closed acceptor.
 */
#include "rpc/listener.hpp"

#include "core/addresses.hpp"
#include "core/log.hpp"

#include <boost/asio/ip/v6_only.hpp>

namespace zuv::rpc {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
constexpr std::string_view kLogTarget = "zuv_rpc::listener";
}

boost::system::error_code listen_on(tcp::acceptor& acceptor, const tcp::endpoint& address, int backlog) {
    boost::system::error_code ec;
    acceptor.open(address.protocol(), ec);
    // IPv6 only, so an IPv6 listener does not also take IPv4 connections on the same port.
    if (!ec && address.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
    // A restarted service binds at once, even with connections of its predecessor in TIME_WAIT.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(address, ec);
    if (!ec) acceptor.listen(backlog, ec);
    if (ec) {
        core::log::error(kLogTarget, "cannot listen on {}: {}", core::endpoint_text(address), ec.message());
        boost::system::error_code ignored;
        acceptor.close(ignored);
    }
    return ec;
}

}  // namespace zuv::rpc
