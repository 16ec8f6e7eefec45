/*
 * Performs one request and reply on a connected socket. `write_all` sends the four encoded bytes
 * and `read_reply` collects exactly three and decodes them. `within_phase` races each against its
 * own timer through the awaitable `||` operator. The read is created only after the write
 * succeeded, so its 300 ms start when the write ends.
 */
#include "gpio/transport/exchange.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>

namespace zuv::gpio::transport {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

asio::awaitable<core::Result<void>> write_all(tcp::socket& socket, std::array<std::uint8_t, kRequestSize> bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {  // at most one round per byte
        auto [ec, n] = co_await socket.async_write_some(asio::buffer(bytes.data() + sent, bytes.size() - sent),
                                                        asio::as_tuple(asio::use_awaitable));
        if (ec) co_return core::fail(ec.message());
        // A write that reports zero bytes without an error would otherwise loop forever.
        if (n == 0) co_return core::fail("write zero");
        sent += n;
    }
    co_return core::Result<void>{};
}

asio::awaitable<core::Result<Reply>> read_reply(tcp::socket& socket) {
    std::array<std::uint8_t, kReplySize> bytes{};
    std::size_t got = 0;
    while (got < bytes.size()) {  // at most one round per byte
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(bytes.data() + got, bytes.size() - got),
                                                       asio::as_tuple(asio::use_awaitable));
        // For example, two bytes followed by the peer closing gives "early eof", not a partial
        // reply.
        if (ec == asio::error::eof) co_return core::fail("early eof");
        if (ec) co_return core::fail(ec.message());
        got += n;
    }
    co_return decode(bytes);
}

// Runs `io` against a fresh 300 ms limit; the loser is cancelled.
template <class T>
asio::awaitable<core::Result<T>> within_phase(asio::awaitable<core::Result<T>> io) {
    using namespace asio::experimental::awaitable_operators;
    // The timer is created when the phase begins, so each phase gets the full 300 ms.
    asio::steady_timer limit(co_await asio::this_coro::executor, kPhaseLimit);
    auto expiry = limit.async_wait(asio::use_awaitable);
    // The first operand to finish wins and the other is cancelled. Index 0 holds `io`'s result,
    // and index 1 means the timer fired first.
    auto outcome = co_await (std::move(io) || std::move(expiry));
    if (outcome.index() == 1) co_return core::fail("timed out");
    co_return std::move(std::get<0>(outcome));
}

}  // namespace

asio::awaitable<core::Result<Reply>> exchange(tcp::socket& socket, const Request& request) {
    // The coroutine does not start until it is awaited inside `within_phase`, so the time limit
    // covers the whole write.
    auto write = write_all(socket, encode(request));
    auto written = co_await within_phase(std::move(write));
    if (!written) co_return std::unexpected(std::move(written.error()));
    auto read = read_reply(socket);
    co_return co_await within_phase(std::move(read));
}

}  // namespace zuv::gpio::transport
