#include "gateway/h2.hpp"

#include "proto/json.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <charconv>
#include <optional>

namespace zuv::gateway {

namespace asio = boost::asio;
using rpc::detail::as_view;
using rpc::detail::header;

struct H2GatewayConnection::Stream {
    std::int32_t id = 0;
    RequestHead head;
    std::optional<std::string> authority;
    std::optional<std::uint64_t> content_length;
    const Route* route = nullptr;
    bool collecting = false;     // the body is being read for the handler
    std::string body;
    bool answered = false;       // an answer was submitted: the rest of the request is ignored
    bool request_ended = false;  // the client has ended its side
    bool running = false;
    rpc::detail::StreamTask task;
    std::shared_ptr<const std::string> reply;  // the body being sent
    std::size_t reply_read = 0;
    std::size_t reply_sent = 0;
};

namespace {

Response rejection(const proto::JsonRejection& r) {
    return Response{r.status, {{"content-type", std::string(proto::kJsonRejectionContentType)}}, r.text};
}

}  // namespace

struct H2GatewayCallbacks {
    static H2GatewayConnection& self(void* ud) { return *static_cast<H2GatewayConnection*>(ud); }

    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
        auto s = std::make_unique<H2GatewayConnection::Stream>();
        s->id = frame->hd.stream_id;
        self(ud).streams_.insert_or_assign(s->id, std::move(s));
        return 0;
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                         const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* ud) {
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
        auto* s = self(ud).stream(frame->hd.stream_id);
        if (!s) return 0;
        const auto n = as_view(name, namelen);
        const auto v = as_view(value, valuelen);
        auto& head = s->head;
        if (n == ":method") {
            head.method = std::string(v);
        } else if (n == ":path") {
            head.target = std::string(v);
        } else if (n == ":authority") {
            s->authority = std::string(v);
        } else if (n == "host") {
            if (!head.host) head.host = std::string(v);
        } else if (n == "origin") {
            if (!head.origin) head.origin = std::string(v);
        } else if (n == "content-type") {
            if (!head.content_type) head.content_type = std::string(v);
        } else if (n == "content-length") {
            std::uint64_t length = 0;
            const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), length);
            if (ec == std::errc() && end == v.data() + v.size()) s->content_length = length;
        }
        return 0;
    }

    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
        auto& conn = self(ud);
        auto* s = conn.stream(frame->hd.stream_id);
        if (!s) return 0;
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) conn.on_request_head(*s);
        if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
            (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
            if (auto* again = conn.stream(frame->hd.stream_id)) conn.on_request_end(*again);
        }
        return 0;
    }

    static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                             std::size_t len, void* ud) {
        auto& conn = self(ud);
        if (auto* s = conn.stream(stream_id)) conn.on_data(*s, as_view(data, len));
        return 0;
    }

    static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* ud) {
        // An answer that went out before the client finished its request: the rest of its body
        // is refused, never read as anything else.
        if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
            !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
            return 0;
        }
        auto* s = self(ud).stream(frame->hd.stream_id);
        if (s && !s->request_ended) nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
        return 0;
    }

    static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* ud) {
        self(ud).on_stream_closed(stream_id);
        return 0;
    }

    // The body's DATA frames are not copied into the session: read_body says how much goes into
    // each frame and send_body queues that part of the body itself for writing.
    static ssize_t read_body(nghttp2_session*, std::int32_t stream_id, std::uint8_t*, std::size_t length,
                             std::uint32_t* data_flags, nghttp2_data_source*, void* ud) {
        auto* s = self(ud).stream(stream_id);
        if (!s || !s->reply) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        const std::size_t n = std::min(length, s->reply->size() - s->reply_read);
        s->reply_read += n;
        *data_flags |= NGHTTP2_DATA_FLAG_NO_COPY;
        if (s->reply_read == s->reply->size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
    }

    static int send_body(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* framehd, std::size_t length,
                         nghttp2_data_source*, void* ud) {
        auto& conn = self(ud);
        auto* s = conn.stream(frame->hd.stream_id);
        if (!s || !s->reply) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        conn.queue_bytes(as_view(framehd, 9));
        if (length > 0) conn.queue_body(std::string_view(*s->reply).substr(s->reply_sent, length), s->reply);
        s->reply_sent += length;
        return 0;
    }
};

H2GatewayConnection::H2GatewayConnection(rpc::detail::Socket socket, std::shared_ptr<const Router> router,
                                         asio::any_io_executor io)
    : H2Connection(std::move(socket)), router_(std::move(router)), io_(std::move(io)) {}

H2GatewayConnection::~H2GatewayConnection() = default;

void H2GatewayConnection::begin(std::string received) {
    asio::dispatch(executor(), [self = std::static_pointer_cast<H2GatewayConnection>(shared_from_this()),
                                received = std::move(received)] {
        nghttp2_session_callbacks* cbs = nullptr;
        nghttp2_session_callbacks_new(&cbs);
        nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &H2GatewayCallbacks::on_begin_headers);
        nghttp2_session_callbacks_set_on_header_callback(cbs, &H2GatewayCallbacks::on_header);
        nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &H2GatewayCallbacks::on_frame_recv);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &H2GatewayCallbacks::on_data_chunk);
        nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &H2GatewayCallbacks::on_frame_send);
        nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &H2GatewayCallbacks::on_stream_close);
        nghttp2_session_callbacks_set_send_data_callback(cbs, &H2GatewayCallbacks::send_body);
        nghttp2_session_server_new(&self->session_, cbs, self.get());
        nghttp2_session_callbacks_del(cbs);
        self->submit_server_settings();
        const auto rv = nghttp2_session_mem_recv(self->session_, reinterpret_cast<const std::uint8_t*>(received.data()),
                                                 received.size());
        if (rv < 0) {
            self->fail(nghttp2_strerror(static_cast<int>(rv)));
            return;
        }
        self->after_receive();
        self->start();
    });
}

H2GatewayConnection::Stream* H2GatewayConnection::stream(std::int32_t id) {
    const auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
}

void H2GatewayConnection::on_request_head(Stream& s) {
    if (s.authority) s.head.host = s.authority;
    auto decision = router_->decide(s.head);
    if (auto* early = std::get_if<Response>(&decision)) {
        respond(s, std::move(*early));
        return;
    }
    const auto dispatch = std::get<Router::Dispatch>(decision);
    s.route = dispatch.route;
    if (dispatch.reads_body) {
        if (s.content_length && *s.content_length > proto::kJsonBodyLimit) {
            respond(s, rejection(proto::json_body_too_large()));
            return;
        }
        s.collecting = true;
    } else {
        // GET and HEAD: the body, if any, is dropped unread; the handler starts now.
        ready_.push_back(s.id);
    }
}

void H2GatewayConnection::on_data(Stream& s, std::string_view data) {
    if (s.answered || !s.collecting) return;
    if (s.body.size() + data.size() > proto::kJsonBodyLimit) {
        s.collecting = false;
        s.body = std::string();
        respond(s, rejection(proto::json_body_too_large()));
        return;
    }
    s.body.append(data);
}

void H2GatewayConnection::on_request_end(Stream& s) {
    s.request_ended = true;
    if (s.answered || !s.collecting) return;
    s.collecting = false;
    ready_.push_back(s.id);
}

void H2GatewayConnection::after_receive() {
    // Handlers start once the session is done with the received bytes, never inside a callback.
    for (const std::int32_t id : ready_) {
        if (auto* s = stream(id); s && !s->answered && !s->running) run_handler(*s);
    }
    ready_.clear();
}

void H2GatewayConnection::run_handler(Stream& s) {
    s.running = true;
    auto self = std::static_pointer_cast<H2GatewayConnection>(shared_from_this());
    auto task = [](std::shared_ptr<H2GatewayConnection> conn, std::int32_t id, const Route* route, RequestHead head,
                   std::string body) -> asio::awaitable<void> {
        auto handling = conn->router_->handle(*route, head, std::move(body));
        Response response = co_await std::move(handling);
        conn->router_->finish(head, response);
        asio::dispatch(conn->executor(), [conn, id, response = std::move(response)]() mutable {
            conn->finish(id, std::move(response));
        });
    };
    s.task.start(io_, task(self, s.id, s.route, s.head, std::move(s.body)));
}

void H2GatewayConnection::finish(std::int32_t id, Response response) {
    auto* s = stream(id);
    if (!s || s->answered) return;
    s->running = false;
    submit(*s, std::move(response));
    flush();
}

void H2GatewayConnection::respond(Stream& s, Response response) {
    // An answer of the router itself, given inside a session callback: submitted now, written
    // at the end of the read turn.
    router_->finish(s.head, response);
    submit(s, std::move(response));
}

void H2GatewayConnection::submit(Stream& s, Response response) {
    s.answered = true;
    const std::string status = std::to_string(response.status);
    const std::string length = std::to_string(response.body.size());
    std::vector<nghttp2_nv> nva;
    nva.reserve(response.headers.size() + 2);
    nva.push_back(header(":status", status));
    for (const auto& [n, v] : response.headers) nva.push_back(header(n, v));
    nva.push_back(header("content-length", length));
    if (s.head.is_head() || response.body.empty()) {
        nghttp2_submit_response(session_, s.id, nva.data(), nva.size(), nullptr);
        return;
    }
    s.reply = std::make_shared<const std::string>(std::move(response.body));
    nghttp2_data_provider provider{};
    provider.read_callback = &H2GatewayCallbacks::read_body;
    nghttp2_submit_response(session_, s.id, nva.data(), nva.size(), &provider);
}

void H2GatewayConnection::on_stream_closed(std::int32_t id) {
    const auto it = streams_.find(id);
    if (it == streams_.end()) return;
    auto& s = *it->second;
    if (s.running) s.task.cancel();
    streams_.erase(it);
}

void H2GatewayConnection::on_closed(const std::string&) {
    for (auto& [id, s] : streams_) {
        if (s->running) s->task.cancel();
    }
    streams_.clear();
}

}  // namespace zuv::gateway
