#pragma once
// The gRPC server of a service: listens on one address and answers every stream by the method
// table. `start` binds and listens before it returns, so a service reports readiness only once
// peers can reach it. It runs on the service's runtime and has no threads of its own.

#include "core/error.hpp"
#include "rpc/method.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <optional>

namespace zuv::rpc {

namespace detail {
struct ServerState;
}

// What a service may set on its server beyond the defaults.
struct ServerOptions {
    // TCP keep-alive on every accepted connection, probing after this much idle time.
    std::optional<std::chrono::seconds> keepalive_idle;
};

class Server {
public:
    // Binds and listens on `endpoint` (listen_on), then accepts in the background. A failure to
    // bind or listen is the error "transport error" over the operating system's text, and is
    // logged with the address.
    static core::Result<Server> start(boost::asio::any_io_executor executor, const boost::asio::ip::tcp::endpoint& endpoint,
                                      MethodTable methods, ServerOptions options = {});

    Server(Server&&) noexcept;
    Server& operator=(Server&&) noexcept;
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    // Stops the server: the listener and every connection close, running handlers are cancelled.
    ~Server();

    [[nodiscard]] boost::asio::ip::tcp::endpoint local_endpoint() const;
    // Completes when the server has been stopped. Serving never fails after a successful start:
    // accept errors are logged and retried. Cancelling the wait leaves the server running.
    [[nodiscard]] boost::asio::awaitable<void> wait() const;
    void stop();

private:
    explicit Server(std::shared_ptr<detail::ServerState> state);
    std::shared_ptr<detail::ServerState> state_;
};

}  // namespace zuv::rpc
