#include "rpc/channel.hpp"

#include "core/addresses.hpp"
#include "rpc/client_connection.hpp"
#include "rpc/executor.hpp"
#include "rpc/wire_status.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <mutex>

#include <fmt/format.h>

namespace zuv::rpc {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace detail {

struct ChannelState : std::enable_shared_from_this<ChannelState> {
    ChannelState(asio::any_io_executor ex, tcp::endpoint ep, ChannelSettings s)
        : io(runtime_executor(ex)), strand(asio::make_strand(io)), endpoint(ep), settings(s),
          authority(core::endpoint_text(ep)), event(strand) {}
    ~ChannelState() {
        if (current) current->shutdown();
    }

    asio::any_io_executor io;
    asio::strand<asio::any_io_executor> strand;
    tcp::endpoint endpoint;
    ChannelSettings settings;
    std::string authority;

    std::mutex mutex;  // guards `current`, read by callers on any thread
    std::shared_ptr<ClientConnection> current;

    // On the strand:
    bool connecting = false;
    std::uint64_t attempts = 0;
    std::string last_failure;
    std::size_t waiting = 0;
    asio::steady_timer event;  // cancelled to wake the callers waiting for a connection attempt

    std::shared_ptr<ClientConnection> usable() {
        std::lock_guard lock(mutex);
        return current && !current->closed() ? current : nullptr;
    }
    void install(std::shared_ptr<ClientConnection> conn) {
        std::shared_ptr<ClientConnection> old;
        {
            std::lock_guard lock(mutex);
            old = std::exchange(current, std::move(conn));
        }
        // A connection replaced because it stopped taking streams ends once its calls are done.
    }
};

namespace {

// One TCP connection attempt; the HTTP/2 preface follows without waiting for the peer.
asio::awaitable<core::Result<std::shared_ptr<ClientConnection>>> connect_once(asio::any_io_executor io,
                                                                              tcp::endpoint endpoint,
                                                                              ChannelSettings settings,
                                                                              std::string authority) {
    Socket socket(asio::make_strand(io));
    auto [ec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(core::Error(ec.message()).context("transport error"));
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(settings.tcp_nodelay), ignored);
    if (settings.tcp_keepalive) {
        socket.set_option(asio::socket_base::keep_alive(true), ignored);
        const int idle = static_cast<int>(settings.tcp_keepalive->count());
        ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    }
    auto conn = std::make_shared<ClientConnection>(std::move(socket), settings, std::move(authority));
    conn->begin();
    co_return conn;
}

Status transport_status(const std::string& cause) { return Status(Code::Unavailable, "transport error", cause); }

asio::awaitable<void> connect_task(std::shared_ptr<ChannelState> st) {
    auto result = co_await connect_once(st->io, st->endpoint, st->settings, st->authority);
    st->connecting = false;
    ++st->attempts;
    if (result) {
        st->install(std::move(*result));
    } else {
        const auto* cause = result.error().source();
        st->last_failure = cause ? cause->display() : result.error().display();
    }
    st->event.cancel();
}

// Waits, on the channel's strand, until the channel has a usable connection.
asio::awaitable<std::expected<std::shared_ptr<ClientConnection>, Status>> acquire(std::shared_ptr<ChannelState> st) {
    for (;;) {
        if (auto conn = st->usable()) co_return conn;
        if (st->waiting >= st->settings.max_queued_calls) {
            co_return std::unexpected(Status(
                Code::Unknown, fmt::format("Service was not ready: too many calls waiting for the connection (limit {})",
                                           st->settings.max_queued_calls)));
        }
        const std::uint64_t seen = st->attempts;
        if (!st->connecting) {
            st->connecting = true;
            st->event.expires_at(asio::steady_timer::time_point::max());
            asio::co_spawn(st->strand, connect_task(st), asio::detached);
        }
        ++st->waiting;
        co_await st->event.async_wait(asio::as_tuple(asio::use_awaitable));
        --st->waiting;
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
            co_return std::unexpected(Status(Code::Cancelled, "operation was cancelled"));
        }
        if (st->attempts > seen && !st->usable()) co_return std::unexpected(transport_status(st->last_failure));
    }
}

asio::awaitable<RawReply> unary_call(std::shared_ptr<ChannelState> st, std::string path, std::string request,
                                     CallOptions options) {
    if (auto refused = oversized_body(request.size())) co_return std::unexpected(std::move(*refused));
    auto conn = st->usable();
    if (!conn) {
        auto acquired = co_await asio::co_spawn(st->strand, acquire(st), asio::use_awaitable);
        if (!acquired) co_return std::unexpected(std::move(acquired.error()));
        conn = std::move(*acquired);
    }
    std::string framed;
    append_frame(framed, request);
    auto call = std::make_shared<ClientCall>(co_await asio::this_coro::executor, std::move(path), std::move(framed), options);
    conn->submit(call);
    auto [ec] = co_await call->done.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) {
        conn->cancel(call);
        co_return std::unexpected(Status(Code::Cancelled, "operation was cancelled"));
    }
    co_return std::move(call->outcome);
}

}  // namespace
}  // namespace detail

asio::awaitable<core::Result<Channel>> Channel::connect(asio::any_io_executor executor, tcp::endpoint endpoint,
                                                        ChannelSettings settings) {
    auto state = std::make_shared<detail::ChannelState>(std::move(executor), endpoint, settings);
    auto conn = co_await detail::connect_once(state->io, endpoint, settings, state->authority);
    if (!conn) co_return std::unexpected(std::move(conn.error()));
    state->install(std::move(*conn));
    co_return Channel(std::move(state));
}

Channel Channel::lazy(asio::any_io_executor executor, tcp::endpoint endpoint, ChannelSettings settings) {
    return Channel(std::make_shared<detail::ChannelState>(std::move(executor), endpoint, settings));
}

asio::awaitable<RawReply> Channel::unary(std::string path, std::string request, CallOptions options) const {
    return detail::unary_call(state_, std::move(path), std::move(request), options);
}

const tcp::endpoint& Channel::endpoint() const { return state_->endpoint; }

}  // namespace zuv::rpc
