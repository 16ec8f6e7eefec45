/*
 * Runs a TCP accept loop on a strand and hands each accepted socket to a ServerConnection that
 * shares one immutable method table. Server is a movable handle over a shared ServerState, which
 * the accept callbacks and retry timer keep alive through shared_from_this. stop() is the one
 * shutdown path. Under the mutex it marks the state stopped, closes the acceptor and takes the
 * connection list; it then cancels the retry, shuts each live connection down and closes the
 * channel that wait() is parked on.
 */
#include "rpc/server.hpp"

#include "core/log.hpp"
#include "rpc/executor.hpp"
#include "rpc/listener.hpp"
#include "rpc/server_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <mutex>
#include <vector>

namespace zuv::rpc {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace detail {

constexpr std::string_view kLogTarget = "zuv_rpc::server";

struct ServerState : std::enable_shared_from_this<ServerState> {
    // The stopped channel is never sent on, only closed.
    ServerState(asio::any_io_executor ex, MethodTable table, ServerOptions opts)
        : options(opts),
          io(std::move(ex)),
          strand(asio::make_strand(io)),
          acceptor(strand),
          retry(strand),
          methods(std::make_shared<const MethodTable>(std::move(table))),
          stopped(io, 1) {}

    ServerOptions options;
    asio::any_io_executor io;
    asio::strand<asio::any_io_executor> strand;
    tcp::acceptor acceptor;
    asio::steady_timer retry;
    std::shared_ptr<const MethodTable> methods;
    // wait() receives from this; closing it ends every receive, pending or later.
    asio::experimental::concurrent_channel<void(boost::system::error_code)> stopped;

    // Guards `connections`, `is_stopped` and every call on the acceptor, so that stop() closes the
    // listener at once from any thread and the port is free when it returns.
    std::mutex mutex;
    // Weak, so that a finished connection is freed without the server; expired entries are pruned
    // on each accept.
    std::vector<std::weak_ptr<ServerConnection>> connections;
    bool is_stopped = false;
    // Set once by start before accepting begins.
    tcp::endpoint local;

    void accept() {
        // Each socket gets a strand of its own, so connections do not run in turn with the
        // acceptor.
        auto socket = std::make_shared<tcp::socket>(asio::make_strand(io));
        std::lock_guard lock(mutex);
        // Checked under the lock, so no accept is started on an acceptor that stop has already
        // closed.
        if (is_stopped) return;
        acceptor.async_accept(*socket, [self = shared_from_this(), socket](boost::system::error_code ec) {
            // Closing the acceptor in stop cancels the pending accept with this error, and the
            // loop ends here.
            if (ec == asio::error::operation_aborted) return;
            if (ec) {
                // Errors that belong to one peer who gave up; the next accept is armed at once.
                if (ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
                    ec == asio::error::connection_refused) {
                    self->accept();
                    return;
                }
                core::log::error(kLogTarget, "accept error: {}", ec.message());
                // Any other error waits one second before retrying instead of spinning; stop
                // cancels the timer, which ends the loop.
                self->retry.expires_after(std::chrono::seconds(1));
                self->retry.async_wait([self](boost::system::error_code wait_ec) {
                    if (!wait_ec) self->accept();
                });
                return;
            }
            self->configure(*socket);
            auto conn = std::make_shared<ServerConnection>(std::move(*socket), self->methods, self->io);
            {
                std::lock_guard lock(self->mutex);
                // A stop that ran after this accept completed has already taken the list, so a
                // connection added now would never be shut down.
                if (self->is_stopped) {
                    boost::system::error_code ignored;
                    socket->close(ignored);
                    return;
                }
                std::erase_if(self->connections, [](const auto& w) { return w.expired(); });
                self->connections.push_back(conn);
            }
            conn->begin();
            // Re-armed only after each accepted connection, so at most one accept is pending at a
            // time.
            self->accept();
        });
    }

    // Options of an accepted connection; one that cannot be set is logged and the connection kept.
    void configure(tcp::socket& socket) const {
        // Without an idle time nothing is set, keep-alive included.
        if (!options.keepalive_idle) return;
        boost::system::error_code ec;
        socket.set_option(asio::socket_base::keep_alive(true), ec);
        const int idle = static_cast<int>(options.keepalive_idle->count());
        // TCP_KEEPIDLE has no asio option, so it goes through setsockopt on the native handle, and
        // errno gives the cause of a failure.
        if (!ec && ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0) {
            ec.assign(errno, boost::system::system_category());
        }
        if (ec) core::log::warn(kLogTarget, "keep-alive not set on an accepted connection: {}", ec.message());
    }

    void stop() {
        std::vector<std::weak_ptr<ServerConnection>> open;
        {
            std::lock_guard lock(mutex);
            // Repeat calls, from the destructor, move assignment or a caller, return here.
            if (is_stopped) return;
            is_stopped = true;
            // Connections are taken out under the lock but shut down after it is released.
            open.swap(connections);
            boost::system::error_code ignored;
            acceptor.close(ignored);
        }
        // The timer belongs to the strand, so it is cancelled there.
        asio::dispatch(strand, [self = shared_from_this()] { self->retry.cancel(); });
        for (auto& w : open) {
            if (auto c = w.lock()) c->shutdown();
        }
        stopped.close();
    }
};

}  // namespace detail

core::Result<Server> Server::start(asio::any_io_executor executor, const tcp::endpoint& endpoint, MethodTable methods,
                                  ServerOptions options) {
    auto state = std::make_shared<detail::ServerState>(detail::runtime_executor(executor), std::move(methods), options);
    auto& acceptor = state->acceptor;
    // max_listen_connections asks for the system's largest backlog.
    auto ec = listen_on(acceptor, endpoint, asio::socket_base::max_listen_connections);
    // The real address is kept, e.g. the chosen port when the endpoint asked for port 0.
    if (!ec) state->local = acceptor.local_endpoint(ec);
    if (!ec) {
        // Accepting starts on the strand that owns the acceptor; the Server is returned already
        // listening.
        asio::dispatch(state->strand, [state] { state->accept(); });
        return Server(std::move(state));
    }
    return std::unexpected(core::Error(ec.message()).context("transport error"));
}

Server::Server(std::shared_ptr<detail::ServerState> state) : state_(std::move(state)) {}
Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&& other) noexcept {
    if (this != &other) {
        // The server this object held is stopped before the other's state takes its place.
        stop();
        state_ = std::move(other.state_);
    }
    return *this;
}
// A moved-from Server has no state and stops nothing.
Server::~Server() { stop(); }

tcp::endpoint Server::local_endpoint() const {
    return state_->local;
}

asio::awaitable<void> Server::wait() const {
    // The copy keeps the state alive across the suspension even if this Server is destroyed
    // meanwhile.
    auto state = state_;
    // as_tuple keeps the closed channel's error from being thrown; only the completion matters.
    co_await state->stopped.async_receive(asio::as_tuple(asio::use_awaitable));
}

void Server::stop() {
    if (state_) state_->stop();
}

}  // namespace zuv::rpc
