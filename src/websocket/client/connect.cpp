/*
 * Opens a WebSocket client connection step by step: URL, name resolution, TCP connect, handshake
 * request, then reading and checking the answer head. Each step returns on its first error. Any
 * bytes that arrive after the head are passed to open_session, so frames sent right after the
 * handshake are not lost.
 */
#include "websocket/client/connect.hpp"

#include "rpc/executor.hpp"
#include "websocket/client/error.hpp"
#include "websocket/client/handshake.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>


namespace zuv::websocket::client {

namespace asio = boost::asio;
using asio::ip::tcp;

asio::awaitable<core::Result<Session>> connect(std::string url, Settings settings) {
    auto target = parse_url(url);
    if (!target) co_return std::unexpected(std::move(target.error()));
    const auto executor = rpc::detail::runtime_executor(co_await asio::this_coro::executor);

    tcp::resolver resolver(executor);
    auto [resolve_ec, results] =
        co_await resolver.async_resolve(target->host, std::to_string(target->port), asio::as_tuple(asio::use_awaitable));
    if (resolve_ec) co_return std::unexpected(io_error(resolve_ec));
    if (results.empty()) co_return std::unexpected(io_error("could not resolve to any address"));

    // The socket runs on a strand, which becomes the connection's executor; every later read and
    // write is posted to that strand.
    tcp::socket socket(asio::make_strand(executor));
    // Tries the resolved addresses in order and keeps the first one that connects.
    auto [connect_ec, endpoint] = co_await asio::async_connect(socket, results, asio::as_tuple(asio::use_awaitable));
    if (connect_ec) co_return std::unexpected(io_error(connect_ec));

    // The key is kept so the server's answer can be checked against it.
    const std::string key = new_key();
    const std::string request = handshake_request(*target, key);
    auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
    if (write_ec) co_return std::unexpected(io_error(write_ec));

    std::string answer;
    // The buffer is capped at kMaxAnswerHead; a head with no blank line within that cap ends with
    // not_found.
    auto [read_ec, head_size] = co_await asio::async_read_until(socket, asio::dynamic_buffer(answer, kMaxAnswerHead), "\r\n\r\n",
                                                                asio::as_tuple(asio::use_awaitable));
    if (read_ec == asio::error::not_found) co_return std::unexpected(protocol_error("Handshake answer too long"));
    // EOF before the blank line means the server closed the connection during the handshake.
    if (read_ec == asio::error::eof) co_return std::unexpected(protocol_error("Handshake not finished"));
    if (read_ec) co_return std::unexpected(io_error(read_ec));
    // Only the head, up to and including the blank line, is checked; head_size counts the
    // terminator.
    if (auto checked = check_answer(std::string_view(answer).substr(0, head_size), key); !checked)
        co_return std::unexpected(std::move(checked.error()));

    co_return open_session(std::move(socket), Role::client, settings, answer.substr(head_size));
}

}  // namespace zuv::websocket::client
