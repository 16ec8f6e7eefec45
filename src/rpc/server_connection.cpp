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

struct GrpcStream : ServerStream {
    std::string path;
    bool has_path = false;
    Metadata metadata;  // request headers, then client trailers
    std::optional<std::string> encoding;
    std::unique_ptr<UnaryCall> call;
    FrameReader reader;
    std::shared_ptr<const std::string> reply;  // the reply message being sent, after its prefix
    std::array<char, kFramePrefixSize> reply_prefix{};
    std::size_t reply_read = 0;  // bytes of prefix and message handed to the session
    std::size_t reply_sent = 0;  // bytes of prefix and message queued for writing
    std::optional<std::chrono::nanoseconds> timeout;  // the client's "grpc-timeout"
    std::unique_ptr<asio::steady_timer> deadline;
    ~GrpcStream() {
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
    static ServerConnection& self(void* user_data) {
        return static_cast<ServerConnection&>(*static_cast<H2ServerConnection<ServerConnection, GrpcStream>*>(user_data));
    }

    // The reply's DATA frames are not copied into the session: read_reply only says how much
    // goes into each frame, and send_data queues that part of the message itself for writing.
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

};

ServerConnection::ServerConnection(Socket socket, std::shared_ptr<const MethodTable> methods,
                                   asio::any_io_executor io)
    : H2ServerConnection(std::move(socket)), methods_(std::move(methods)), io_(std::move(io)) {}

ServerConnection::~ServerConnection() = default;

void ServerConnection::begin() { begin_session(); }

int ServerConnection::send_data(Stream& s, const std::uint8_t* framehd, std::size_t length) {
    if (!s.reply) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    // The frame header, then the payload; never padding, as the session has no padding callback.
    queue_bytes(as_view(framehd, 9));
    std::size_t at = s.reply_sent;
    std::size_t left = length;
    if (at < kFramePrefixSize) {
        const std::size_t take = std::min(kFramePrefixSize - at, left);
        queue_bytes(std::string_view(s.reply_prefix.data() + at, take));
        at += take;
        left -= take;
    }
    if (left > 0) queue_body(std::string_view(*s.reply).substr(at - kFramePrefixSize, left), s.reply);
    s.reply_sent += length;
    return 0;
}

void ServerConnection::on_header(Stream& s, nghttp2_headers_category cat, std::string_view n, std::string_view v) {
    if (cat == NGHTTP2_HCAT_REQUEST) {
        if (n == ":path") {
            s.path = std::string(v.substr(0, v.find('?')));
            s.has_path = true;
            return;
        }
        if (!n.empty() && n.front() == ':') return;
        if (n == "grpc-encoding") s.encoding = std::string(v);
        if (n == "grpc-timeout") s.timeout = parse_timeout(v);
    }
    s.metadata.emplace_back(std::string(n), std::string(v));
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
    if (s.running) return;
    if (!s.reader.at_boundary()) {
        answer_status(s, unexpected_eof());
    } else if (s.reader.messages() == 0) {
        answer_status(s, Status(Code::Internal, std::string(kMissingRequest)));
    } else {
        schedule(s);
    }
}

void ServerConnection::run_handler(Stream& s) {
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

void ServerConnection::answer_unimplemented(Stream& s) {
    s.answered = true;
    const nghttp2_nv nva[] = {header(":status", "200"), header("grpc-status", "12"),
                              header("content-type", "application/grpc")};
    nghttp2_submit_response(session_, s.id, nva, std::size(nva), nullptr);
}

void ServerConnection::answer_status(Stream& s, const Status& status) {
    s.answered = true;
    const std::string code = std::to_string(static_cast<int>(status.code));
    std::vector<nghttp2_nv> nva;
    nva.reserve(5 + status.metadata.size());
    nva.push_back(header(":status", "200"));
    nva.push_back(header("content-type", "application/grpc"));
    for (const auto& [k, v] : status.metadata) nva.push_back(header(k, v));
    nva.push_back(header("grpc-status", code));
    // A message too long for the header block is shortened rather than lost with the answer.
    const std::string message = percent_encode(status.message, message_room(nva));
    if (!message.empty()) nva.push_back(header("grpc-message", message));
    nghttp2_submit_response(session_, s.id, nva.data(), nva.size(), nullptr);
}

std::size_t ServerConnection::message_room(std::span<const nghttp2_nv> fields) const {
    // Header list sizes count 32 bytes per field beside its name and value. The session sends no
    // header block over 64 KiB (its bound: 12 bytes, and 12 per field beside name and value), and
    // the peer may announce a smaller header list limit.
    constexpr std::size_t kFieldOverhead = 32;
    constexpr std::size_t kBlockLimit = 65536 - 12;
    std::size_t used = std::string_view("grpc-message").size() + kFieldOverhead;
    for (const auto& f : fields) used += f.namelen + f.valuelen + kFieldOverhead;
    const std::size_t limit = std::min<std::size_t>(
        kBlockLimit, nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE));
    return used < limit ? limit - used : 0;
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
