/*
 * Accepts TCP connections and hands each one to the HTTP/1.1 or HTTP/2 code. serve_task loops on
 * accept, gives each socket its own strand on the runtime executor and spawns serve_connection,
 * detached, on that strand. serve_connection reads just enough bytes to tell the HTTP/2 preface
 * from anything else. It then passes the socket, the bytes already read and the shared router to
 * the matching protocol.
 */
#include "gateway/serve.hpp"

#include "core/log.hpp"
#include "gateway/h2.hpp"
#include "gateway/http1.hpp"
#include "rpc/executor.hpp"
#include "rpc/listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <chrono>
#include <string_view>

namespace zuv::gateway {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::string_view kLogTarget = "zuv_api_gateway";
// The 24-byte connection preface that an HTTP/2 client with prior knowledge sends first.
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Connections that ended before we took them; nothing to report and no reason to slow down.
bool peer_gone_before_accept(const boost::system::error_code& ec) {
    return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
           ec == asio::error::connection_refused;
}

// Works because flat_buffer keeps its readable bytes in one contiguous block.
std::string_view view(const boost::beast::flat_buffer& b) {
    return {static_cast<const char*>(b.data().data()), b.size()};
}

}  // namespace

core::Result<tcp::acceptor> bind_listener(asio::any_io_executor executor, const tcp::endpoint& address) {
    tcp::acceptor acceptor(executor);
    if (const auto ec = rpc::listen_on(acceptor, address, kListenBacklog)) return core::fail(ec.message());
    return acceptor;
}

asio::awaitable<core::Result<void>> serve_task(tcp::acceptor listener, std::shared_ptr<const Router> router) {
    const auto io = rpc::detail::runtime_executor(co_await asio::this_coro::executor);
    // One timer serves every back-off pause of this loop.
    asio::steady_timer pause(io);
    for (;;) {
        // A strand per socket serialises that connection's handlers while separate connections run
        // in parallel.
        tcp::socket socket(asio::make_strand(io));
        auto [ec] = co_await listener.async_accept(socket, asio::as_tuple(asio::use_awaitable));
        // operation_aborted means the acceptor was closed or cancelled, so the loop ends and
        // reports it.
        if (ec == asio::error::operation_aborted) co_return core::fail(ec.message());
        if (ec) {
            if (peer_gone_before_accept(ec)) continue;
            core::log::error(kLogTarget, "accept error: {}", ec.message());
            pause.expires_after(std::chrono::seconds(1));
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        const auto strand = socket.get_executor();
        asio::co_spawn(strand, serve_connection(std::move(socket), router), asio::detached);
    }
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const Router> router) {
    boost::system::error_code ignored;
    // A failure to set TCP_NODELAY is ignored and the connection is served anyway.
    socket.set_option(tcp::no_delay(true), ignored);
    boost::beast::flat_buffer buffer;
    // HTTP/2 with prior knowledge opens with its fixed preface; anything else is HTTP/1.x. Read
    // only as long as what came so far could still be the preface.
    while (buffer.size() < kPreface.size() && kPreface.starts_with(view(buffer))) {
        // Example: "GET / HTTP/1.1" differs from the preface at its first byte, so one read
        // settles it. A preface sent in pieces is read until all 24 bytes are in. A read error or
        // end of stream before then closes the connection with no answer.
        auto [ec, n] = co_await socket.async_read_some(buffer.prepare(4096), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        buffer.commit(n);
    }
    if (view(buffer).starts_with(kPreface)) {
        const auto io = rpc::detail::runtime_executor(socket.get_executor());
        auto conn = std::make_shared<H2GatewayConnection>(std::move(socket), std::move(router), io);
        // Everything read so far is passed on, including bytes after the preface from the same
        // read, so no frame data is lost.
        conn->begin(std::string(view(buffer)));
        co_return;
    }
    // The buffer goes along too, so bytes of an HTTP/1 request that are already read get parsed
    // rather than dropped.
    co_await serve_http1(std::move(socket), std::move(buffer), std::move(router));
}

}  // namespace zuv::gateway
