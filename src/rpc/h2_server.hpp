#pragma once
// The server side shared by every HTTP/2 server of the project (the gRPC server and the REST
// gateway): request streams by id, the session's callbacks, handlers started in the order their
// requests became complete (within the line each waits in), only once the session is done with a
// batch of received bytes and only while the connection may take one more, the rest of a request
// answered early refused or read and dropped, and running handlers cancelled when their stream or
// the connection goes.
//
// `Derived` supplies the protocol: on_header, on_request_headers, on_data, on_request_end,
// run_handler and send_data (the DATA frames it queues itself, without copies), line where there
// are several `Lines` (the line a complete request joins to wait for its start: each line is
// first come first served, and a request waits only for those of its own line), may_start
// (whether the handler of the first request of its line may start now; one that may not waits,
// its stream open, until the derived class calls start_waiting), and kDrainsEarlyAnswers (what
// happens to the rest of a request answered before it ended, below; a server that drains sends
// every such answer with a data source that asks holds_answer_end before it ends); `Stream`
// derives from ServerStream.

#include "rpc/h2_connection.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zuv::rpc::detail {

struct ServerStream {
    std::int32_t id = 0;
    bool answered = false;       // an answer was submitted, or none will be: the rest is ignored
    bool request_ended = false;  // the client has ended its side
    bool running = false;        // the handler task runs
    std::size_t received = 0;    // bytes of header fields and body taken in so far
    bool length_announced = false;  // the request carries a content-length
    // On a server that drains, for a request answered before it ended: the rest of its body is
    // read and dropped until the client ends it.
    bool draining = false;
    bool end_held = false;      // the answer's end waits for the request's (its source deferred)
    bool answer_ended = false;  // the answer's END_STREAM has gone
    bool drain_over = false;    // the drain was given up: the request is stopped once the answer ended
    std::size_t discarded = 0;  // body bytes that came after the answer
    std::chrono::steady_clock::time_point last_data;
    StreamTask task;
};

// What the requests still being received on one connection may hold at once: their header fields
// and bodies, until their handlers start. A stream whose bytes would go past it is refused with
// REFUSED_STREAM (nothing of it was processed, so the client may send it again), so that memory
// stays bounded however many streams a client opens and however slowly it ends them. Room for
// four requests of the largest message size.
inline constexpr std::size_t kMaxPendingRequestBytes = 16 * 1024 * 1024;

// A request answered before it ended. Stopping it with RST_STREAM(NO_ERROR) once the answer is
// complete is what HTTP/2 offers (RFC 9113 8.1), but clients such as curl 7.88 then report a
// stream error and drop the answer. A server that drains reads the rest of the body instead and
// drops it, with window granted as it is read, until the client ends the request; it stops the
// request with NO_ERROR only when the dropped bytes pass kMaxDrainBytes (or, counted with the
// bodies of the connection's other requests, kMaxPendingRequestBytes) or when the client sends
// nothing for kDrainStall.
//
// curl also stops its upload on an early answer and ends its side at once, and then notices that
// the exchange is over only when a frame arrives after its own end. Where the request announced
// its length, such an early end is malformed and the session resets it (PROTOCOL_ERROR), which is
// that frame. Where it did not, the answer's own end (END_STREAM) is held back until the request
// has ended, so that it is that frame.
inline constexpr std::size_t kMaxDrainBytes = 4 * 1024 * 1024;
inline constexpr std::chrono::seconds kDrainStall{5};

template <typename Derived, typename Stream, std::size_t Lines = 1>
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
    // The request of this stream is complete: its handler starts at the end of the current read
    // turn, after those of its line scheduled before it, once may_start allows.
    void schedule(Stream& s) {
        if constexpr (Lines == 1) {
            waiting_[0].push_back(s.id);
        } else {
            waiting_[derived().line(s)].push_back(s.id);
        }
    }

    // Starts the handlers of waiting requests, each line first come first served, while
    // may_start allows. Not from inside a session callback: a handler that does not wait answers
    // within its start.
    void start_waiting() {
        for (auto& line : waiting_) {
            while (!line.empty()) {
                auto* s = stream(line.front());
                if (s && !s->answered && !s->running && !derived().may_start(*s)) break;
                line.pop_front();
                if (s && !s->answered && !s->running) {
                    s->running = true;
                    derived().run_handler(*s);
                }
            }
        }
    }
    [[nodiscard]] bool has_waiting() const {
        return std::ranges::any_of(waiting_, [](const auto& line) { return !line.empty(); });
    }

    std::unordered_map<std::int32_t, std::unique_ptr<Stream>> streams_;

    // Stops a request that nothing of the server has processed: the client may send it again.
    void refuse(Stream& s) {
        s.answered = true;
        s.request_ended = true;  // nothing more of it is read
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_REFUSED_STREAM);
    }

    // Called by a data source that has handed over the whole answer: whether its end must wait
    // for the end of the request (the source then defers, and is resumed when it may end).
    bool holds_answer_end(Stream& s) {
        if constexpr (!Derived::kDrainsEarlyAnswers) {
            return false;
        } else {
            if (s.request_ended || s.drain_over || s.length_announced) return false;
            s.end_held = true;
            begin_drain(s);
            return true;
        }
    }

private:
    Derived& derived() { return static_cast<Derived&>(*this); }
    static H2ServerConnection& self(void* ud) { return *static_cast<H2ServerConnection*>(ud); }

    // Handlers start only once the session is done with the received bytes: a handler that does
    // not wait answers from within its start, which must not happen inside a callback.
    void after_receive() override { start_waiting(); }

    void on_closed(const std::string&) override {
        for (auto& [id, s] : streams_) {
            if (s->running) s->task.cancel();
        }
        for (auto& line : waiting_) line.clear();
        streams_.clear();
        drain_timer_.cancel();
    }

    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
        auto& conn = self(ud);
        auto s = std::make_unique<Stream>();
        s->id = frame->hd.stream_id;
        conn.streams_.insert_or_assign(s->id, std::move(s));
        return 0;
    }

    // The bytes of requests the connection is receiving that no handler has taken yet: header
    // fields and bodies still being collected, and what is being dropped after early answers.
    [[nodiscard]] std::size_t pending_request_bytes() const {
        std::size_t pending = 0;
        for (const auto& [id, other] : streams_) {
            if (!other->answered && !other->running) pending += other->received;
            if (other->answered && !other->request_ended && !other->drain_over) pending += other->discarded;
        }
        return pending;
    }

    // Takes `n` more bytes into a request still being received, or refuses its stream when the
    // connection's pending requests would hold more than they may.
    bool take_in(Stream& s, std::size_t n) {
        if (pending_request_bytes() + n <= kMaxPendingRequestBytes) {
            s.received += n;
            return true;
        }
        refuse(s);
        return false;
    }

    void begin_drain(Stream& s) {
        if (s.draining) return;
        s.draining = true;
        s.last_data = std::chrono::steady_clock::now();
        if (!drain_timer_armed_) watch_drains(s.last_data + kDrainStall);
    }

    // `n` body bytes of a request that was answered before it ended, dropped. A client that goes
    // on past the bounds while its answer cannot end (its window for the answer stays closed) is
    // stopped once it has sent as much again.
    void discard(Stream& s, std::size_t n) {
        if (s.request_ended) return;
        s.discarded += n;
        s.last_data = std::chrono::steady_clock::now();
        if (s.discarded <= kMaxDrainBytes && pending_request_bytes() <= kMaxPendingRequestBytes) return;
        if (!s.drain_over) {
            give_up(s);
        } else if (s.discarded > 2 * kMaxDrainBytes) {
            stop_rest(s);
        }
    }

    // No more of the request is read: it is stopped now if the answer has ended, else once it has
    // (an answer whose end was held back ends now).
    void give_up(Stream& s) {
        s.draining = false;
        s.drain_over = true;
        if (s.answer_ended) {
            stop_rest(s);
        } else if (s.end_held) {
            s.end_held = false;
            nghttp2_session_resume_data(session_, s.id);
        }
    }

    // The answer is complete, the request goes on: ask the client to stop sending, without error.
    void stop_rest(Stream& s) {
        s.draining = false;
        s.request_ended = true;  // nothing more of it is read
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_NO_ERROR);
    }

    // Wakes at `at` and gives up the drains whose client has sent nothing for kDrainStall.
    void watch_drains(std::chrono::steady_clock::time_point at) {
        drain_timer_armed_ = true;
        drain_timer_.expires_at(at);
        drain_timer_.async_wait([self = std::static_pointer_cast<Derived>(shared_from_this())](boost::system::error_code ec) {
            auto& conn = static_cast<H2ServerConnection&>(*self);
            conn.drain_timer_armed_ = false;
            if (ec || conn.closed()) return;
            const auto now = std::chrono::steady_clock::now();
            auto next = std::chrono::steady_clock::time_point::max();
            for (auto& [id, s] : conn.streams_) {
                if (!s->draining) continue;
                if (now - s->last_data >= kDrainStall) {
                    conn.give_up(*s);
                } else {
                    next = std::min(next, s->last_data + kDrainStall);
                }
            }
            if (next != std::chrono::steady_clock::time_point::max()) conn.watch_drains(next);
            conn.flush();
        });
    }

    static int on_header_cb(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                            const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* ud) {
        if (frame->hd.type != NGHTTP2_HEADERS) return 0;
        auto& conn = self(ud);
        auto* s = conn.stream(frame->hd.stream_id);
        if (s && frame->headers.cat == NGHTTP2_HCAT_REQUEST && as_view(name, namelen) == "content-length") {
            s->length_announced = true;
        }
        if (s && !s->answered && conn.take_in(*s, namelen + valuelen)) {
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
                again->draining = false;
                if (!again->answered) {
                    conn.derived().on_request_end(*again);
                } else if (again->end_held) {
                    again->end_held = false;  // the answer may end now
                    nghttp2_session_resume_data(conn.session_, again->id);
                }
            }
        }
        return 0;
    }

    static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                             std::size_t len, void* ud) {
        auto& conn = self(ud);
        auto* s = conn.stream(stream_id);
        if (!s) return 0;
        if (s->answered) {
            if constexpr (Derived::kDrainsEarlyAnswers) conn.discard(*s, len);
        } else if (!s->running && conn.take_in(*s, len)) {
            conn.derived().on_data(*s, as_view(data, len));
        }
        return 0;
    }

    static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
        // An answer that ended before the client finished its request: the rest of the request
        // is dropped as it comes, or refused (stop sending, no error); never read as anything else.
        if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
            !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
            return 0;
        }
        auto& conn = self(ud);
        auto* s = conn.stream(frame->hd.stream_id);
        if (!s) return 0;
        s->answer_ended = true;
        if (s->request_ended) return 0;
        if (Derived::kDrainsEarlyAnswers && !s->drain_over) {
            conn.begin_drain(*s);
        } else {
            conn.stop_rest(*s);
        }
        return 0;
    }

    static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* ud) {
        auto& conn = self(ud);
        const auto it = conn.streams_.find(stream_id);
        if (it == conn.streams_.end()) return 0;
        if (it->second->running) it->second->task.cancel();
        for (auto& line : conn.waiting_) std::erase(line, stream_id);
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

    // Complete requests whose handlers have not started, by line.
    std::array<std::deque<std::int32_t>, Lines> waiting_;
    boost::asio::steady_timer drain_timer_{socket_.get_executor()};
    bool drain_timer_armed_ = false;
};

}  // namespace zuv::rpc::detail
