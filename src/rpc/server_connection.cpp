#include "rpc/server_connection.hpp"

#include "rpc/wire_status.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <vector>

namespace zuv::rpc::detail {

namespace asio = boost::asio;

struct ServerConnection::Stream {
    std::int32_t id = 0;
    std::string path;
    bool has_path = false;
    Metadata metadata;  // request headers, then client trailers
    std::optional<std::string> encoding;
    std::unique_ptr<UnaryCall> call;
    FrameReader reader;
    bool answered = false;       // an answer was submitted, or none will be: ignore the rest
    bool request_ended = false;  // the client has ended its side
    bool running = false;
    StreamTask task;
    std::shared_ptr<const std::string> reply;  // the reply message being sent, after its prefix
    std::array<char, kFramePrefixSize> reply_prefix{};
    std::size_t reply_read = 0;  // bytes of prefix and message handed to the session
    std::size_t reply_sent = 0;  // bytes of prefix and message queued for writing
    std::optional<std::chrono::nanoseconds> timeout;  // the client's "grpc-timeout"
    std::unique_ptr<asio::steady_timer> deadline;
    ~Stream() {
        if (deadline) deadline->cancel();
    }
};

namespace {

// "grpc-timeout": at most 8 digits and a unit (H, M, S, m, u, n). A timeout too long to count in
// nanoseconds (from 2,562,048 hours) is no practical deadline: it saturates.
std::optional<std::chrono::nanoseconds> parse_timeout(std::string_view v) {
    if (v.size() < 2 || v.size() > 9) return std::nullopt;
    std::int64_t n = 0;
    for (const char c : v.substr(0, v.size() - 1)) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    using namespace std::chrono;
    nanoseconds unit;
    switch (v.back()) {
        case 'H': unit = hours(1); break;
        case 'M': unit = minutes(1); break;
        case 'S': unit = seconds(1); break;
        case 'm': unit = milliseconds(1); break;
        case 'u': unit = microseconds(1); break;
        case 'n': unit = nanoseconds(1); break;
        default: return std::nullopt;
    }
    if (n > nanoseconds::max().count() / unit.count()) return nanoseconds::max();
    return unit * n;
}

}  // namespace

struct ServerCallbacks {
    static ServerConnection& self(void* user_data) { return *static_cast<ServerConnection*>(user_data); }

    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
        auto s = std::make_unique<ServerConnection::Stream>();
        s->id = frame->hd.stream_id;
        self(ud).streams_.insert_or_assign(s->id, std::move(s));
        return 0;
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                         const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* ud) {
        if (frame->hd.type != NGHTTP2_HEADERS) return 0;
        auto* s = self(ud).stream(frame->hd.stream_id);
        if (!s) return 0;
        const auto n = as_view(name, namelen);
        const auto v = as_view(value, valuelen);
        if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
            if (n == ":path") {
                s->path = std::string(v.substr(0, v.find('?')));
                s->has_path = true;
                return 0;
            }
            if (!n.empty() && n.front() == ':') return 0;
            if (n == "grpc-encoding") s->encoding = std::string(v);
            if (n == "grpc-timeout") s->timeout = parse_timeout(v);
        }
        s->metadata.emplace_back(std::string(n), std::string(v));
        return 0;
    }

    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
        auto& conn = self(ud);
        auto* s = conn.stream(frame->hd.stream_id);
        if (!s) return 0;
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
            conn.on_request_headers(*s);
        }
        if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
            (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
            // The request side may already be answered (and the stream gone) after the headers.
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
        // An answer sent before the client finished its request: ask it to stop sending.
        if (frame->hd.type != NGHTTP2_HEADERS || !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
        auto* s = self(ud).stream(frame->hd.stream_id);
        if (s && !s->request_ended) nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
        return 0;
    }

    static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* ud) {
        self(ud).on_stream_closed(stream_id);
        return 0;
    }

    // The reply's DATA frames are not copied into the session: read_reply only says how much
    // goes into each frame, and send_reply queues that part of the message itself for writing.
    static ssize_t read_reply(nghttp2_session* session, std::int32_t stream_id, std::uint8_t*, std::size_t length,
                              std::uint32_t* data_flags, nghttp2_data_source*, void* ud) {
        auto* s = self(ud).stream(stream_id);
        if (!s || !s->reply) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        const std::size_t total = kFramePrefixSize + s->reply->size();
        const std::size_t n = std::min(length, total - s->reply_read);
        s->reply_read += n;
        *data_flags |= NGHTTP2_DATA_FLAG_NO_COPY;
        if (s->reply_read == total) {
            *data_flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
            const nghttp2_nv trailers[] = {header("grpc-status", "0")};
            if (nghttp2_submit_trailer(session, stream_id, trailers, 1) != 0) {
                return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
            }
        }
        return static_cast<ssize_t>(n);
    }

    static int send_reply(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* framehd, std::size_t length,
                          nghttp2_data_source*, void* ud) {
        auto& conn = self(ud);
        auto* s = conn.stream(frame->hd.stream_id);
        if (!s || !s->reply) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        // The frame header, then the payload; never padding, as the session has no padding callback.
        conn.queue_bytes(as_view(framehd, 9));
        std::size_t at = s->reply_sent;
        std::size_t left = length;
        if (at < kFramePrefixSize) {
            const std::size_t take = std::min(kFramePrefixSize - at, left);
            conn.queue_bytes(std::string_view(s->reply_prefix.data() + at, take));
            at += take;
            left -= take;
        }
        if (left > 0) conn.queue_body(std::string_view(*s->reply).substr(at - kFramePrefixSize, left), s->reply);
        s->reply_sent += length;
        return 0;
    }
};

ServerConnection::ServerConnection(Socket socket, std::shared_ptr<const MethodTable> methods,
                                   asio::any_io_executor io)
    : H2Connection(std::move(socket)), methods_(std::move(methods)), io_(std::move(io)) {}

ServerConnection::~ServerConnection() = default;

void ServerConnection::begin() {
    asio::dispatch(executor(), [self = std::static_pointer_cast<ServerConnection>(shared_from_this())] {
        nghttp2_session_callbacks* cbs = nullptr;
        nghttp2_session_callbacks_new(&cbs);
        nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &ServerCallbacks::on_begin_headers);
        nghttp2_session_callbacks_set_on_header_callback(cbs, &ServerCallbacks::on_header);
        nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &ServerCallbacks::on_frame_recv);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &ServerCallbacks::on_data_chunk);
        nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &ServerCallbacks::on_frame_send);
        nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &ServerCallbacks::on_stream_close);
        nghttp2_session_callbacks_set_send_data_callback(cbs, &ServerCallbacks::send_reply);
        nghttp2_session_server_new(&self->session_, cbs, self.get());
        nghttp2_session_callbacks_del(cbs);
        self->submit_server_settings();
        boost::system::error_code ignored;
        self->socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
        self->start();
    });
}

ServerConnection::Stream* ServerConnection::stream(std::int32_t id) {
    const auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
}

void ServerConnection::on_request_headers(Stream& s) {
    const Method* method = s.has_path ? methods_->find(s.path) : nullptr;
    if (!method) {
        answer_unimplemented(s);
        return;
    }
    if (s.encoding && *s.encoding != "identity") {
        answer_status(s, unsupported_encoding(*s.encoding));
        return;
    }
    s.call = (*method)();
    if (s.timeout) {
        // The deadline the client announced: past it the handler is cancelled and the call ends.
        s.deadline = std::make_unique<asio::steady_timer>(executor(), *s.timeout);
        s.deadline->async_wait([self = std::static_pointer_cast<ServerConnection>(shared_from_this()),
                                id = s.id](boost::system::error_code ec) {
            if (ec) return;
            auto* st = self->stream(id);
            if (!st || st->answered) return;
            if (st->running) st->task.cancel();
            st->running = false;
            self->answer_status(*st, Status(Code::DeadlineExceeded, "Timeout expired"));
            self->flush();
        });
    }
}

void ServerConnection::on_data(Stream& s, std::string_view data) {
    if (s.answered || s.running) return;
    std::optional<Status> failed;
    const auto result = s.reader.feed(data, [&](std::string_view payload) {
        failed = s.call->accept(payload);
        return !failed;
    });
    if (const auto* err = std::get_if<FrameError>(&result)) failed = request_frame_status(*err);
    if (failed) answer_status(s, *failed);
}

void ServerConnection::on_request_end(Stream& s) {
    s.request_ended = true;
    if (s.answered || s.running) return;
    if (!s.reader.at_boundary()) {
        answer_status(s, unexpected_eof());
    } else if (s.reader.messages() == 0) {
        answer_status(s, Status(Code::Internal, std::string(kMissingRequest)));
    } else {
        ready_.push_back(s.id);
    }
}

void ServerConnection::after_receive() {
    // Handlers start only once the session is done with the received bytes: a handler that does
    // not wait answers from within its start, which must not happen inside a session callback.
    for (const std::int32_t id : ready_) {
        if (auto* s = stream(id); s && !s->answered) run_handler(*s);
    }
    ready_.clear();
}

void ServerConnection::run_handler(Stream& s) {
    s.running = true;
    // The handler starts on this thread at once: one that does not wait has answered by the time
    // start returns.
    s.task.start(io_, serve_call(std::static_pointer_cast<ServerConnection>(shared_from_this()), s.id,
                                 std::shared_ptr<UnaryCall>(std::move(s.call))));
}

asio::awaitable<void> ServerConnection::serve_call(std::shared_ptr<ServerConnection> self, std::int32_t id,
                                                   std::shared_ptr<UnaryCall> call) {
    RawReply reply;
    try {
        reply = co_await call->run();
    } catch (const std::exception& ex) {
        reply = std::unexpected(Status(Code::Unknown, ex.what()));
    } catch (...) {
        reply = std::unexpected(Status(Code::Unknown, "handler failed"));
    }
    // Dispatched, not posted: a handler that did not wait is still inside the connection's read
    // turn, and its reply leaves with that turn's write.
    asio::dispatch(self->executor(), [self, id, reply = std::move(reply)]() mutable { self->finish(id, std::move(reply)); });
}

void ServerConnection::finish(std::int32_t id, RawReply reply) {
    auto* s = stream(id);
    if (!s || s->answered) return;
    s->running = false;
    if (reply) {
        if (auto refused = oversized_body(reply->size())) reply = std::unexpected(std::move(*refused));
    }
    if (reply) {
        answer_reply(*s, std::move(*reply));
    } else {
        answer_status(*s, reply.error());
    }
    flush();
}

void ServerConnection::on_stream_closed(std::int32_t id) {
    const auto it = streams_.find(id);
    if (it == streams_.end()) return;
    auto& s = *it->second;
    if (s.running) s.task.cancel();
    streams_.erase(it);
}

void ServerConnection::on_closed(const std::string&) {
    for (auto& [id, s] : streams_) {
        if (s->running) s->task.cancel();
    }
    streams_.clear();
}

void ServerConnection::answer_unimplemented(Stream& s) {
    s.answered = true;
    const nghttp2_nv nva[] = {header(":status", "200"), header("grpc-status", "12"),
                              header("content-type", "application/grpc")};
    nghttp2_submit_response(session_, s.id, nva, std::size(nva), nullptr);
}

void ServerConnection::answer_status(Stream& s, const Status& status) {
    s.answered = true;
    const std::string code = std::to_string(static_cast<int>(status.code));
    const std::string message = percent_encode(status.message);
    std::vector<nghttp2_nv> nva;
    nva.reserve(4 + status.metadata.size());
    nva.push_back(header(":status", "200"));
    nva.push_back(header("content-type", "application/grpc"));
    for (const auto& [k, v] : status.metadata) nva.push_back(header(k, v));
    nva.push_back(header("grpc-status", code));
    if (!message.empty()) nva.push_back(header("grpc-message", message));
    nghttp2_submit_response(session_, s.id, nva.data(), nva.size(), nullptr);
}

void ServerConnection::answer_reply(Stream& s, std::string message) {
    s.answered = true;
    s.reply_prefix = frame_prefix(message.size());
    s.reply = std::make_shared<const std::string>(std::move(message));
    const nghttp2_nv nva[] = {header(":status", "200"), header("content-type", "application/grpc")};
    nghttp2_data_provider provider{};
    provider.read_callback = &ServerCallbacks::read_reply;
    nghttp2_submit_response(session_, s.id, nva, std::size(nva), &provider);
}

}  // namespace zuv::rpc::detail
