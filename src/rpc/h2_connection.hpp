#pragma once
// One HTTP/2 connection on an Asio socket, driven by an nghttp2 session. Everything that touches
// the session runs on the socket's executor, which is a strand of its own; the derived server
// and client connections add the stream handling through nghttp2's callbacks.

#include "rpc/write_queue.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <nghttp2/nghttp2.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace zuv::rpc::detail {

using Socket = boost::asio::ip::tcp::socket;

inline std::string_view as_view(const std::uint8_t* data, std::size_t len) {
    return {reinterpret_cast<const char*>(data), len};
}

inline nghttp2_nv header(std::string_view name, std::string_view value) {
    return nghttp2_nv{const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(name.data())),
                      const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(value.data())), name.size(),
                      value.size(), NGHTTP2_NV_FLAG_NONE};
}

// Flow-control windows that both sides announce: 2 MiB per stream, 5 MiB per connection.
inline constexpr std::int32_t kStreamWindow = 2 * 1024 * 1024;
inline constexpr std::int32_t kConnectionWindow = 5 * 1024 * 1024;

// The task a server starts for one request stream. It runs on a strand of its own, so that
// handlers run on both workers and a cancellation is delivered where the task runs; the
// connection cancels it when the stream or the whole connection goes.
class StreamTask {
public:
    // co_spawn dispatches: a task that does not wait has finished by the time start returns.
    template <typename Awaitable>
    void start(const boost::asio::any_io_executor& io, Awaitable task) {
        namespace asio = boost::asio;
        signal_ = std::make_shared<asio::cancellation_signal>();
        executor_ = asio::make_strand(io);
        // The completion owns the signal too: the coroutine clears its slot last of all, possibly
        // after the stream (the signal's other owner) has gone.
        asio::co_spawn(executor_, std::move(task),
                       asio::bind_cancellation_slot(signal_->slot(), [signal = signal_](const std::exception_ptr&) {}));
    }
    // From the connection's strand; does nothing before start.
    void cancel() const {
        namespace asio = boost::asio;
        if (!signal_) return;
        asio::post(executor_, [signal = signal_] { signal->emit(asio::cancellation_type::terminal); });
    }

private:
    std::shared_ptr<boost::asio::cancellation_signal> signal_;
    boost::asio::any_io_executor executor_;
};

class H2Connection : public std::enable_shared_from_this<H2Connection> {
public:
    explicit H2Connection(Socket socket);
    virtual ~H2Connection();
    H2Connection(const H2Connection&) = delete;
    H2Connection& operator=(const H2Connection&) = delete;

    // The connection's strand.
    [[nodiscard]] boost::asio::any_io_executor executor() { return socket_.get_executor(); }
    // True once the connection is gone or going (no new streams).
    [[nodiscard]] bool closed() const { return closed_.load(std::memory_order_acquire); }
    // Ends the connection from any thread: open streams fail, nothing more is read or written.
    void shutdown();

protected:
    // Call on the strand once the derived class has made the session and queued its settings.
    void start();
    // Writes whatever the session has queued. On the strand. While received bytes are being
    // handled it does nothing: the read turn writes once at its end, so that the answers to a
    // batch of requests leave in one write.
    void flush();
    // Called on the strand after each batch of received bytes went through the session, before
    // the read turn writes what they produced.
    virtual void after_receive() {}
    // For DATA frames sent without a copy (nghttp2's send_data callback): append bytes to the
    // pending write, either copied or read in place from `*owner`, which is kept until written.
    void queue_bytes(std::string_view bytes) { out_.copy(bytes); }
    void queue_body(std::string_view bytes, std::shared_ptr<const std::string> owner) {
        out_.refer(bytes, std::move(owner));
    }
    // The settings a server announces: up to 1024 concurrent streams and our flow-control windows.
    void submit_server_settings();
    // Ends the connection with `reason`; on the strand.
    void fail(const std::string& reason);
    // Marks the connection as accepting no new streams (GOAWAY seen) without closing it.
    void stop_accepting() { closed_.store(true, std::memory_order_release); }
    // The derived class fails or cancels everything still open. Called once, on the strand.
    virtual void on_closed(const std::string& reason) = 0;

    Socket socket_;
    nghttp2_session* session_ = nullptr;

private:
    void read();

    std::array<std::uint8_t, 32 * 1024> in_{};
    WriteQueue out_;
    bool writing_ = false;
    bool receiving_ = false;
    bool ended_ = false;
    std::atomic<bool> closed_{false};
};

}  // namespace zuv::rpc::detail
