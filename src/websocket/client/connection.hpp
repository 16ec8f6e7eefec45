#pragma once
// An open WebSocket connection, split into the half that sends (Sink) and the half that yields
// whole incoming messages (Stream). Both may be used from two tasks at once: each step runs on the
// connection's strand, and whole frames are written one at a time. Pings are answered with pongs
// and a close with a close by the stream itself; the control messages are still handed out, so a
// reader sees every message arrive. The socket closes when both halves are gone.

#include "core/error.hpp"
#include "websocket/client/frame.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace zuv::websocket::client {

struct Settings {
    std::size_t max_message = 524288;  // a whole message, fragments added up
    std::size_t max_frame = 524288;    // one frame's payload
    std::size_t read_buffer = 131072;  // bytes asked of the socket per read
    // Bounds a whole connection attempt: resolution, TCP, the handshake and the greeting.
    std::chrono::milliseconds connect_limit{10000};
};

enum class MessageKind { text, binary, ping, pong, close };

struct Message {
    MessageKind kind = MessageKind::binary;
    std::string payload;
};

namespace detail {
class Connection;
}

class Sink {
public:
    explicit Sink(std::shared_ptr<detail::Connection> conn) : conn_(std::move(conn)) {}
    // Each completes once the whole frame has been written to the socket.
    boost::asio::awaitable<core::Result<void>> send_text(std::string text) const;
    boost::asio::awaitable<core::Result<void>> send_binary(std::string data) const;
    boost::asio::awaitable<core::Result<void>> send_ping(std::string payload = {}) const;
    // Starts the closing handshake; nothing can be sent after it.
    boost::asio::awaitable<core::Result<void>> send_close(std::optional<std::uint16_t> code = std::nullopt) const;
    // Bytes written as they are, between whole frames: for peers that test odd framing.
    boost::asio::awaitable<core::Result<void>> send_raw(std::string bytes) const;
    // Masks with a fresh key when this side's role masks, so frames built for raw sends match.
    [[nodiscard]] std::optional<MaskKey> frame_mask() const;

private:
    std::shared_ptr<detail::Connection> conn_;
};

class Stream {
public:
    explicit Stream(std::shared_ptr<detail::Connection> conn) : conn_(std::move(conn)) {}
    // The next whole message, nothing once the stream has ended (after a close message), or the
    // error that broke the connection.
    boost::asio::awaitable<core::Result<std::optional<Message>>> next() const;

private:
    std::shared_ptr<detail::Connection> conn_;
};

struct Session {
    Sink sink;
    Stream stream;
};

// Wraps a socket whose opening handshake is done; `already_read` holds bytes read past it. The
// socket's executor must be a strand: both halves run their steps on it.
Session open_session(boost::asio::ip::tcp::socket socket, Role role, Settings settings, std::string already_read = {});

}  // namespace zuv::websocket::client
