/*
 * Drives an nghttp2 session over an Asio TCP socket. read hands each received chunk to the
 * session, and flush moves what the session queued into the write queue. flush writes it at once
 * and falls back to one async_write only when the socket would block. The flags writing_,
 * receiving_ and ended_ keep flush from running during a read turn or a pending write, and stop
 * all work after fail. fail runs once: it closes the socket and calls on_closed.
 */
#include "rpc/h2_connection.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

namespace zuv::rpc::detail {

namespace asio = boost::asio;

H2Connection::H2Connection(Socket socket) : socket_(std::move(socket)) {}

H2Connection::~H2Connection() {
    if (session_) nghttp2_session_del(session_);
}

void H2Connection::start() {
    // Writes are tried at once and only what the socket does not take waits for it (see flush).
    boost::system::error_code ignored;
    // In non-blocking mode write_some returns would_block instead of stalling the strand.
    socket_.non_blocking(true, ignored);
    read();
    flush();
}

void H2Connection::submit_server_settings() {
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},  // as grpc++ servers announce
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindow)},
    };
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
}

void H2Connection::shutdown() {
    // The captured shared_ptr keeps the connection alive until the lambda runs on the strand.
    asio::dispatch(executor(), [self = shared_from_this()] { self->fail("connection shut down"); });
}

void H2Connection::read() {
    socket_.async_read_some(asio::buffer(in_), [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
        if (self->ended_) return;
        if (ec) {
            self->fail(ec == asio::error::eof ? std::string("connection closed") : ec.message());
            return;
        }
        // While this is set, flush calls made from session callbacks or after_receive do nothing,
        // so the flush after the turn writes everything in one go.
        self->receiving_ = true;
        const auto rv = nghttp2_session_mem_recv(self->session_, self->in_.data(), n);
        if (rv >= 0) self->after_receive();
        self->receiving_ = false;
        if (rv < 0) {
            // The session has queued a GOAWAY where it could; send it, then end.
            self->flush();
            self->fail(nghttp2_strerror(static_cast<int>(rv)));
            return;
        }
        self->flush();
        if (!self->ended_) self->read();
    });
}

void H2Connection::flush() {
    if (writing_ || ended_ || receiving_) return;
    for (;;) {
        out_.clear();
        // Each round gathers about 256 KiB; the last chunk may push it past that.
        while (out_.size() < 256 * 1024) {
            const std::uint8_t* data = nullptr;
            const auto n = nghttp2_session_mem_send(session_, &data);
            if (n < 0) {
                fail(nghttp2_strerror(static_cast<int>(n)));
                return;
            }
            if (n == 0) break;
            out_.copy(as_view(data, static_cast<std::size_t>(n)));
        }
        if (out_.empty()) {
            // Nothing is queued and the session wants neither to read nor to write, so the
            // connection is over.
            if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
                fail("connection closed");
            }
            return;
        }
        // Write at once what the socket takes (usually everything): an asynchronous write would
        // cost a trip through the scheduler even when the bytes fit.
        boost::system::error_code ec;
        while (!out_.empty()) {
            const std::size_t n = socket_.write_some(out_.buffers(), ec);
            if (ec) break;
            out_.consume(n);
        }
        if (ec && ec != asio::error::would_block) {
            fail(ec.message());
            return;
        }
        // Bytes left over mean the socket would block, so they go to the asynchronous write below.
        // Otherwise the loop fetches more session output.
        if (!out_.empty()) break;
    }
    writing_ = true;
    asio::async_write(socket_, out_.buffers(), [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
        self->writing_ = false;
        if (self->ended_) return;
        if (ec) {
            self->fail(ec.message());
            return;
        }
        // Writes whatever the session queued while the write was pending.
        self->flush();
    });
}

void H2Connection::fail(const std::string& reason) {
    if (ended_) return;
    ended_ = true;
    // Atomic, because closed() may be read from other threads.
    closed_.store(true, std::memory_order_release);
    boost::system::error_code ignored;
    socket_.shutdown(Socket::shutdown_both, ignored);
    socket_.close(ignored);
    on_closed(reason);
}

}  // namespace zuv::rpc::detail
