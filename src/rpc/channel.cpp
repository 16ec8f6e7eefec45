#include "rpc/channel.hpp"

#include "core/addresses.hpp"
#include "rpc/client_connection.hpp"
#include "rpc/executor.hpp"
#include "rpc/wire_status.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <mutex>
#include <vector>

#include <fmt/format.h>

namespace zuv::rpc {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace detail {

// A call waiting for a connection attempt. It waits on its own executor, so that its cancellation
// stays with it; the attempt hands it the outcome and wakes it from whichever thread it ends on.
struct Waiter {
    explicit Waiter(asio::any_io_executor caller) : woken(std::move(caller), 1) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> woken;
    std::expected<std::shared_ptr<ClientConnection>, Status> outcome;  // written before `woken` is signalled
};

struct ChannelState : std::enable_shared_from_this<ChannelState> {
    ChannelState(asio::any_io_executor ex, tcp::endpoint ep, ChannelSettings s)
        : io(runtime_executor(ex)), endpoint(ep), settings(s), authority(core::endpoint_text(ep)) {}
    ~ChannelState() {
        if (current) current->shutdown();
    }

    asio::any_io_executor io;
    tcp::endpoint endpoint;
    ChannelSettings settings;
    std::string authority;

    // Guards what follows; held briefly by callers on any thread, never across a wait.
    std::mutex mutex;
    std::shared_ptr<ClientConnection> current;
    bool connecting = false;
    std::vector<std::shared_ptr<Waiter>> waiters;  // of the attempt under way

    void install(std::shared_ptr<ClientConnection> conn) {
        std::lock_guard lock(mutex);
        // A connection replaced because it stopped taking streams ends once its calls are done.
        current = std::move(conn);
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

// Runs detached: nobody's cancellation reaches an attempt, which ends on its own (refused,
// connected, or the system's connect timeout) and wakes every call that waits for it.
asio::awaitable<void> connect_task(std::shared_ptr<ChannelState> st) {
    auto result = co_await connect_once(st->io, st->endpoint, st->settings, st->authority);
    std::expected<std::shared_ptr<ClientConnection>, Status> outcome;
    if (result) {
        outcome = std::move(*result);
    } else {
        const auto* cause = result.error().source();
        outcome = std::unexpected(transport_status(cause ? cause->display() : result.error().display()));
    }
    std::vector<std::shared_ptr<Waiter>> woken;
    {
        std::lock_guard lock(st->mutex);
        st->connecting = false;
        if (outcome) st->current = *outcome;
        woken.swap(st->waiters);
    }
    for (const auto& w : woken) {
        w->outcome = outcome;
        w->woken.try_send(boost::system::error_code{});
    }
}

// The channel's connection for one call, decided once: the current connection while it is
// usable, otherwise the outcome of the next connection attempt (started here unless one is under
// way). The wait happens on the caller's executor.
asio::awaitable<std::expected<std::shared_ptr<ClientConnection>, Status>> acquire(std::shared_ptr<ChannelState> st) {
    const auto caller = co_await asio::this_coro::executor;
    std::shared_ptr<Waiter> waiter;
    bool start = false;
    {
        std::lock_guard lock(st->mutex);
        if (st->current && !st->current->closed()) co_return st->current;
        if (st->waiters.size() >= st->settings.max_queued_calls) {
            co_return std::unexpected(Status(
                Code::Unknown, fmt::format("Service was not ready: too many calls waiting for the connection (limit {})",
                                           st->settings.max_queued_calls)));
        }
        waiter = std::make_shared<Waiter>(caller);
        st->waiters.push_back(waiter);
        start = !std::exchange(st->connecting, true);
    }
    // A caller that goes away (cancelled, or its coroutine destroyed) leaves the queue.
    struct Leave {
        ChannelState& st;
        const std::shared_ptr<Waiter>& waiter;
        ~Leave() {
            std::lock_guard lock(st.mutex);
            std::erase(st.waiters, waiter);
        }
    } leave{*st, waiter};
    if (start) asio::co_spawn(st->io, connect_task(st), asio::detached);
    auto [ec] = co_await waiter->woken.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(Status(Code::Cancelled, "operation was cancelled"));
    co_return std::move(waiter->outcome);
}

asio::awaitable<RawReply> unary_call(std::shared_ptr<ChannelState> st, std::string path, std::string request,
                                     CallOptions options) {
    if (auto refused = oversized_body(request.size())) co_return std::unexpected(std::move(*refused));
    auto acquired = co_await acquire(st);
    if (!acquired) co_return std::unexpected(std::move(acquired.error()));
    auto conn = std::move(*acquired);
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
