/*
 * Runs a WebSocket connection through a Sink that writes and a Stream that reads, both built from
 * one detail::Connection. Every public operation is started through on_strand, so the connection's
 * own code runs on the socket's strand. Writers are also serialised by an async mutex, which
 * guards the closed-for-sending flag as well. The reader parses frames from a buffer that begins
 * with any bytes left over from the handshake, answers pings and closes by itself, reassembles
 * fragmented messages, and also hands control frames to the caller as messages.
 */
#include "websocket/client/connection.hpp"

#include "core/async_mutex.hpp"
#include "proto/utf8.hpp"
#include "websocket/client/error.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace zuv::websocket::client {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace detail {

// Owns the socket and all frame state. Every coroutine takes shared_from_this first, so the object
// outlives its own suspended operations.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket socket, Role role, Settings settings, std::string already_read)
        : socket_(std::move(socket)),
          role_(role),
          settings_(settings),
          write_lock_(socket_.get_executor()),
          inbuf_(std::move(already_read)) {}

    ~Connection() {
        boost::system::error_code ignored;
        // Errors from closing are ignored, since a destructor has nowhere to report them.
        socket_.close(ignored);
    }

    [[nodiscard]] asio::any_io_executor executor() { return socket_.get_executor(); }

    // On the client side every frame gets a fresh random key; the server side sends unmasked
    // frames.
    [[nodiscard]] std::optional<MaskKey> mask() const {
        if (role_ == Role::server) return std::nullopt;
        MaskKey key{};
        // A failure of the random source ends the process with abort.
        if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
            fmt::print(stderr, "websocket: no random bytes for a mask key\n");
            std::abort();
        }
        return key;
    }

    asio::awaitable<core::Result<void>> write_frame(Opcode opcode, std::string payload) {
        auto self = shared_from_this();
        std::string frame;
        // Each frame is sent whole, with fin set. A close opcode passes closing=true, so the
        // closed flag is set under the write lock.
        append_frame(frame, opcode, true, payload, mask());
        co_return co_await write(std::move(frame), opcode == Opcode::close);
    }

    asio::awaitable<core::Result<void>> write(std::string bytes, bool closing = false) {
        auto self = shared_from_this();
        // The lock keeps frames from interleaving on the socket; a failed lock is reported as an
        // I/O error.
        auto guard = co_await write_lock_.lock();
        if (!guard) co_return std::unexpected(io_error(guard.error()));
        if (close_sent_) co_return std::unexpected(protocol_error("Sending after closing is not allowed"));
        // The flag is set before the write, so a close whose write fails still blocks every later
        // send.
        if (closing) close_sent_ = true;
        auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return std::unexpected(io_error(ec));
        co_return core::Result<void>{};
    }

    asio::awaitable<core::Result<std::optional<Message>>> read_item() {
        auto self = shared_from_this();
        for (;;) {
            if (ended_) co_return std::nullopt;
            // Nothing is parsed until inbuf_ holds a complete header; each fill adds at most
            // read_buffer bytes.
            const auto header = parse_header(inbuf_);
            if (!header) {
                auto more = co_await fill();
                if (!more) co_return std::unexpected(std::move(more.error()));
                // A clean EOF after a close exchange ends the stream with an empty optional.
                if (!*more) co_return std::nullopt;
                continue;
            }
            // The header is judged by check_header, given the size reassembled so far (none when
            // no message is open) and the configured message and frame limits.
            if (auto refused = check(*header)) co_return std::unexpected(std::move(*refused));
            inbuf_.erase(0, header->header_size);

            // Control frames may arrive between the fragments of a data message; partial_ and
            // partial_kind_ are left intact for the continuation.
            if (header->is_control()) {
                std::string payload;
                if (auto got = co_await read_payload(payload, *header); !got) co_return std::unexpected(std::move(got.error()));
                co_return co_await control(static_cast<Opcode>(header->opcode), std::move(payload));
            }
            // A new text or binary frame starts a message and discards anything gathered before
            // it.
            if (header->opcode != static_cast<std::uint8_t>(Opcode::continuation)) {
                partial_kind_ = header->opcode == static_cast<std::uint8_t>(Opcode::text) ? MessageKind::text : MessageKind::binary;
                partial_.clear();
            }
            if (auto got = co_await read_payload(partial_, *header); !got) co_return std::unexpected(std::move(got.error()));
            // A non-final fragment is appended, and the loop goes on to read the next frame.
            if (!header->fin) continue;
            Message message{*partial_kind_, std::move(partial_)};
            partial_kind_.reset();
            partial_ = std::string();
            // Text is checked for UTF-8 only once the whole message is assembled, so a character
            // split across fragments still passes.
            if (message.kind == MessageKind::text && !proto::is_utf8(message.payload))
                co_return std::unexpected(core::Error("UTF-8 encoding error"));
            co_return message;
        }
    }

private:
    [[nodiscard]] std::optional<core::Error> check(const FrameHeader& h) const {
        const auto so_far = partial_kind_ ? std::optional<std::uint64_t>(partial_.size()) : std::nullopt;
        return check_header(h, role_, so_far, FrameLimits{settings_.max_message, settings_.max_frame});
    }

    asio::awaitable<core::Result<std::optional<Message>>> control(Opcode opcode, std::string payload) {
        switch (opcode) {
            case Opcode::ping:
                // A ping is answered with the same payload unless a close was already sent; either
                // way it is also returned to the reader.
                if (!close_sent_) {
                    if (auto sent = co_await write_frame(Opcode::pong, payload); !sent)
                        co_return std::unexpected(std::move(sent.error()));
                }
                co_return Message{MessageKind::ping, std::move(payload)};
            case Opcode::pong: co_return Message{MessageKind::pong, std::move(payload)};
            // Opcodes other than ping and pong fall through to close handling.
            default: break;
        }
        // A close ends the stream; it is answered unless this side closed first.
        ended_ = true;
        if (!close_sent_) {
            // The close is echoed with at most its first two bytes, the status code, and no
            // reason: a payload 03 E8 followed by a reason is answered with 03 E8 alone.
            auto reply = co_await write_frame(Opcode::close, payload.substr(0, std::min<std::size_t>(payload.size(), 2)));
            if (!reply) co_return std::unexpected(std::move(reply.error()));
        }
        co_return Message{MessageKind::close, std::move(payload)};
    }

    // Appends the frame's payload to `target`, unmasked.
    asio::awaitable<core::Result<void>> read_payload(std::string& target, const FrameHeader& h) {
        const std::size_t length = static_cast<std::size_t>(h.length);
        const std::size_t start = target.size();
        // Bytes already buffered are used first; only the remainder is read from the socket,
        // straight into the tail of target.
        const std::size_t buffered = std::min(inbuf_.size(), length);
        target.append(inbuf_, 0, buffered);
        inbuf_.erase(0, buffered);
        if (buffered < length) {
            target.resize(start + length);
            auto [ec, n] = co_await asio::async_read(socket_, asio::buffer(target.data() + start + buffered, length - buffered),
                                                     asio::as_tuple(asio::use_awaitable));
            if (ec) co_return std::unexpected(read_failure(ec));
        }
        // Unmasking covers the whole payload in place, once both parts are in target.
        if (h.mask) apply_mask(target.data() + start, length, *h.mask);
        co_return core::Result<void>{};
    }

    // More bytes into the buffer: false at a clean end after a close exchange.
    asio::awaitable<core::Result<bool>> fill() {
        // Reads at most settings_.read_buffer bytes per call through the reused chunk_.
        chunk_.resize(settings_.read_buffer);
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(chunk_), asio::as_tuple(asio::use_awaitable));
        if (ec) {
            // EOF counts as a clean end only after a close frame has been received; otherwise
            // read_failure reports a reset.
            if (ec == asio::error::eof && ended_) co_return false;
            co_return std::unexpected(read_failure(ec));
        }
        inbuf_.append(chunk_.data(), n);
        co_return true;
    }

    static core::Error read_failure(const boost::system::error_code& ec) {
        // A peer that hangs up without a close frame gives a protocol error rather than a plain
        // I/O error.
        if (ec == asio::error::eof) return protocol_error("Connection reset without closing handshake");
        return io_error(ec);
    }

    tcp::socket socket_;
    Role role_;
    Settings settings_;
    core::AsyncMutex write_lock_;
    bool close_sent_ = false;  // under write_lock_
    // Read side, used by the one reader at a time.
    bool ended_ = false;
    // Holds received bytes not yet parsed, starting with those read past the handshake head.
    std::string inbuf_;
    std::vector<char> chunk_;
    // The kind of the message being reassembled. It is empty between messages, which is how check
    // tells check_header that no message is open.
    std::optional<MessageKind> partial_kind_;
    std::string partial_;
};

}  // namespace detail

namespace {

// Runs one step on the connection's strand and waits for it. The caller's cancellation goes to the
// step through a signal both sides own, posted to the strand: co_spawn's own hand-over posts a bare
// pointer into the caller's slot, which the caller frees as soon as the step has ended, so a late
// post (a loaded machine, a step ending as it is cancelled) read freed memory.
template <typename T>
asio::awaitable<T> on_strand(std::shared_ptr<detail::Connection> conn, asio::awaitable<T> op) {
    const auto ex = conn->executor();
    auto signal = std::make_shared<asio::cancellation_signal>();
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (auto caller = state.slot(); caller.is_connected()) {
        // Cancellation from the caller is forwarded by posting to the strand, so emit runs on the
        // same strand as the step it cancels.
        caller.assign([signal, ex](asio::cancellation_type type) {
            asio::post(ex, [signal, type] { signal->emit(type); });
        });
    }
    // The step runs on the connection's strand, and its result or exception resumes the caller's
    // coroutine.
    co_return co_await asio::co_spawn(ex, std::move(op), asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
}

}  // namespace

asio::awaitable<core::Result<void>> Sink::send_text(std::string text) const {
    // The write coroutine is created here but starts only when on_strand spawns it on the strand.
    auto op = conn_->write_frame(Opcode::text, std::move(text));
    co_return co_await on_strand(conn_, std::move(op));
}

asio::awaitable<core::Result<void>> Sink::send_binary(std::string data) const {
    auto op = conn_->write_frame(Opcode::binary, std::move(data));
    co_return co_await on_strand(conn_, std::move(op));
}

asio::awaitable<core::Result<void>> Sink::send_ping(std::string payload) const {
    auto op = conn_->write_frame(Opcode::ping, std::move(payload));
    co_return co_await on_strand(conn_, std::move(op));
}

asio::awaitable<core::Result<void>> Sink::send_close(std::optional<std::uint16_t> code) const {
    std::string payload;
    // The code is written big-endian, so 1000 becomes the bytes 0x03 0xE8; with no code, the close
    // payload is empty.
    if (code) payload = {static_cast<char>(*code >> 8), static_cast<char>(*code & 0xFF)};
    auto op = conn_->write_frame(Opcode::close, std::move(payload));
    co_return co_await on_strand(conn_, std::move(op));
}

asio::awaitable<core::Result<void>> Sink::send_raw(std::string bytes) const {
    // Raw bytes skip framing and masking but still take the write lock and respect the
    // closed-for-sending flag.
    auto op = conn_->write(std::move(bytes));
    co_return co_await on_strand(conn_, std::move(op));
}

// Returns a new random key per call on the client side, and none on the server side.
std::optional<MaskKey> Sink::frame_mask() const { return conn_->mask(); }

asio::awaitable<core::Result<std::optional<Message>>> Stream::next() const {
    auto op = conn_->read_item();
    co_return co_await on_strand(conn_, std::move(op));
}

Session open_session(tcp::socket socket, Role role, Settings settings, std::string already_read) {
    auto conn = std::make_shared<detail::Connection>(std::move(socket), role, settings, std::move(already_read));
    // Sink and Stream are both built from the one Connection, so their reads and writes share a
    // socket, strand and close state.
    return Session{Sink(conn), Stream(conn)};
}

}  // namespace zuv::websocket::client
