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
    read();
    flush();
}

void H2Connection::shutdown() {
    asio::dispatch(executor(), [self = shared_from_this()] { self->fail("connection shut down"); });
}

void H2Connection::read() {
    socket_.async_read_some(asio::buffer(in_), [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
        if (self->ended_) return;
        if (ec) {
            self->fail(ec == asio::error::eof ? std::string("connection closed") : ec.message());
            return;
        }
        const auto rv = nghttp2_session_mem_recv(self->session_, self->in_.data(), n);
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
    if (writing_ || ended_) return;
    out_.clear();
    for (;;) {
        const std::uint8_t* data = nullptr;
        const auto n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) {
            fail(nghttp2_strerror(static_cast<int>(n)));
            return;
        }
        if (n == 0) break;
        out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        if (out_.size() >= 256 * 1024) break;
    }
    if (out_.empty()) {
        if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
            fail("connection closed");
        }
        return;
    }
    writing_ = true;
    asio::async_write(socket_, asio::buffer(out_), [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
        self->writing_ = false;
        if (self->ended_) return;
        if (ec) {
            self->fail(ec.message());
            return;
        }
        self->flush();
    });
}

void H2Connection::fail(const std::string& reason) {
    if (ended_) return;
    ended_ = true;
    closed_.store(true, std::memory_order_release);
    boost::system::error_code ignored;
    socket_.shutdown(Socket::shutdown_both, ignored);
    socket_.close(ignored);
    on_closed(reason);
}

}  // namespace zuv::rpc::detail
