#pragma once
// The server side shared by every HTTP/2 server of the project (the gRPC server and the REST
// gateway): request streams by id, the session's callbacks, handlers started only once the
// session is done with a batch of received bytes, the rest of a request refused once its answer
// has gone, and running handlers cancelled when their stream or the connection goes.
//
// `Derived` supplies the protocol: on_header, on_request_headers, on_data, on_request_end,
// run_handler and send_data (the DATA frames it queues itself, without copies); `Stream` derives
// from ServerStream.

#include "rpc/h2_connection.hpp"

#include <boost/asio/dispatch.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zuv::rpc::detail {

struct ServerStream {
    std::int32_t id = 0;
    bool answered = false;       // an answer was submitted, or none will be: the rest is ignored
    bool request_ended = false;  // the client has ended its side
    bool running = false;        // the handler task runs
    std::size_t received = 0;    // bytes of header fields and body taken in so far
    StreamTask task;
};

// What the requests still being received on one connection may hold at once: their header fields
// and bodies, until their handlers start. A stream whose bytes would go past it is refused with
// REFUSED_STREAM (nothing of it was processed, so the client may send it again), so that memory
// stays bounded however many streams a client opens and however slowly it ends them. Room for
// four requests of the largest message size.
inline constexpr std::size_t kMaxPendingRequestBytes = 16 * 1024 * 1024;

template <typename Derived, typename Stream>
class H2ServerConnection : public H2Connection {
public:
    using H2Connection::H2Connection;

protected:
    // Makes the session, announces the settings, takes `received` (bytes already read from the
    // socket, if any) and starts reading. From any thread, once.
    void begin_session(std::string received = {}) {
        auto self = std::static_pointer_cast<Derived>(shared_from_this());
        boost::asio::dispatch(executor(), [self, received = std::move(received)] {
            nghttp2_session_callbacks* cbs = nullptr;
            nghttp2_session_callbacks_new(&cbs);
            nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &on_begin_headers);
            nghttp2_session_callbacks_set_on_header_callback(cbs, &on_header_cb);
            nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &on_frame_recv);
            nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &on_data_chunk);
            nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &on_frame_send);
            nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &on_stream_close);
            nghttp2_session_callbacks_set_send_data_callback(cbs, &send_data_cb);
            nghttp2_session_server_new(&self->session_, cbs, static_cast<H2ServerConnection*>(self.get()));
            nghttp2_session_callbacks_del(cbs);
            self->submit_server_settings();
            boost::system::error_code ignored;
            self->socket_.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
            if (!received.empty()) {
                const auto rv = nghttp2_session_mem_recv(
                    self->session_, reinterpret_cast<const std::uint8_t*>(received.data()), received.size());
                if (rv < 0) {
                    self->fail(nghttp2_strerror(static_cast<int>(rv)));
                    return;
                }
                self->after_receive();
            }
            self->start();
        });
    }

    Stream* stream(std::int32_t id) {
        const auto it = streams_.find(id);
        return it == streams_.end() ? nullptr : it->second.get();
    }
    // The handler of this stream starts at the end of the current read turn.
    void schedule(std::int32_t id) { ready_.push_back(id); }

    std::unordered_map<std::int32_t, std::unique_ptr<Stream>> streams_;

private:
    Derived& derived() { return static_cast<Derived&>(*this); }
    static H2ServerConnection& self(void* ud) { return *static_cast<H2ServerConnection*>(ud); }

    void after_receive() override {
        // Handlers start only once the session is done with the received bytes: a handler that
        // does not wait answers from within its start, which must not happen inside a callback.
        for (const std::int32_t id : ready_) {
            if (auto* s = stream(id); s && !s->answered && !s->running) {
                s->running = true;
                derived().run_handler(*s);
            }
        }
        ready_.clear();
    }

    void on_closed(const std::string&) override {
        for (auto& [id, s] : streams_) {
            if (s->running) s->task.cancel();
        }
        streams_.clear();
    }

    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
        auto s = std::make_unique<Stream>();
        s->id = frame->hd.stream_id;
        self(ud).streams_.insert_or_assign(s->id, std::move(s));
        return 0;
    }

    // Takes `n` more bytes into a request still being received, or refuses its stream when the
    // connection's pending requests would hold more than they may.
    bool take_in(Stream& s, std::size_t n) {
        std::size_t pending = 0;
        for (const auto& [id, other] : streams_) {
            if (!other->answered && !other->running) pending += other->received;
        }
        if (pending + n <= kMaxPendingRequestBytes) {
            s.received += n;
            return true;
        }
        s.answered = true;
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_REFUSED_STREAM);
        return false;
    }

    static int on_header_cb(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                            const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* ud) {
        if (frame->hd.type != NGHTTP2_HEADERS) return 0;
        auto& conn = self(ud);
        if (auto* s = conn.stream(frame->hd.stream_id); s && !s->answered && conn.take_in(*s, namelen + valuelen)) {
            conn.derived().on_header(*s, frame->headers.cat, as_view(name, namelen), as_view(value, valuelen));
        }
        return 0;
    }

    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
        auto& conn = self(ud);
        auto* s = conn.stream(frame->hd.stream_id);
        if (!s) return 0;
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST && !s->answered) {
            conn.derived().on_request_headers(*s);
        }
        if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
            (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
            // The request may already be answered (and the stream gone) after its headers.
            if (auto* again = conn.stream(frame->hd.stream_id)) {
                again->request_ended = true;
                if (!again->answered) conn.derived().on_request_end(*again);
            }
        }
        return 0;
    }

    static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                             std::size_t len, void* ud) {
        auto& conn = self(ud);
        if (auto* s = conn.stream(stream_id); s && !s->answered && !s->running && conn.take_in(*s, len)) {
            conn.derived().on_data(*s, as_view(data, len));
        }
        return 0;
    }

    static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* ud) {
        // An answer that went out before the client finished its request: the rest of the
        // request is refused (stop sending, no error), never read as anything else.
        if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
            !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
            return 0;
        }
        auto* s = self(ud).stream(frame->hd.stream_id);
        if (s && !s->request_ended) nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
        return 0;
    }

    static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* ud) {
        auto& conn = self(ud);
        const auto it = conn.streams_.find(stream_id);
        if (it == conn.streams_.end()) return 0;
        if (it->second->running) it->second->task.cancel();
        conn.streams_.erase(it);
        return 0;
    }

    static int send_data_cb(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* framehd, std::size_t length,
                            nghttp2_data_source*, void* ud) {
        auto& conn = self(ud);
        auto* s = conn.stream(frame->hd.stream_id);
        if (!s) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        return conn.derived().send_data(*s, framehd, length);
    }

    std::vector<std::int32_t> ready_;
};

}  // namespace zuv::rpc::detail
