/*
 * Runs the client half of an HTTP/2 connection through nghttp2. begin, submit and cancel move onto
 * executor(). There start_call turns a ClientCall into a request stream and records it in calls_
 * under its stream id. The ClientCallbacks statics, registered in begin, use that id to send each
 * header, data chunk and stream close back to the call. They fill its status fields and feed its
 * FrameReader. Each ending goes through complete, which sets a call's outcome at most once and
 * signals its done channel; on_stream_closed picks that outcome, on_closed fails whatever is left,
 * and schedule_ping rearms itself until the connection closes.
 */
#include "rpc/client_connection.hpp"

#include "rpc/wire_status.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include <charconv>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace zuv::rpc::detail {

namespace asio = boost::asio;

namespace {

Status transport_status(std::string cause) { return Status(Code::Unavailable, "transport error", std::move(cause)); }

// The status of a reply that carries no "grpc-status": derived from its HTTP status.
Status http_status_to_status(int http_status) {
    Code code = Code::Unknown;
    switch (http_status) {
        case 400: code = Code::Internal; break;
        case 401: code = Code::Unauthenticated; break;
        case 403: code = Code::PermissionDenied; break;
        case 404: code = Code::Unimplemented; break;
        case 429:
        case 502:
        case 503:
        case 504: code = Code::Unavailable; break;
        default: break;
    }
    // This is checked after the switch, so a 200 reply that lacks grpc-status is Internal rather
    // than Unknown. For example, 503 gives Unavailable "HTTP status code 503", while 500 falls to
    // Unknown.
    if (http_status == 200) return Status(Code::Internal, "reply ended without grpc-status");
    return Status(code, fmt::format("HTTP status code {}", http_status));
}

// Only used for streams that closed without grpc-status: the RST_STREAM error code becomes the
// call's status.
Status reset_status(std::uint32_t error_code) {
    switch (error_code) {
        case NGHTTP2_REFUSED_STREAM: return Status(Code::Unavailable, "stream refused by the server");
        case NGHTTP2_CANCEL: return Status(Code::Cancelled, "stream cancelled by the server");
        case NGHTTP2_ENHANCE_YOUR_CALM: return Status(Code::ResourceExhausted, "stream reset: enhance your calm");
        default:
            return Status(Code::Internal, fmt::format("stream reset: {}", nghttp2_http2_strerror(error_code)));
    }
}

std::string grpc_timeout(std::chrono::milliseconds t) {
    // Negative timeouts are clamped to 0 and sent as "0m". Up to 99,999,999 ms the value goes as
    // milliseconds; beyond that it goes as whole seconds, capped at eight digits. For example,
    // 1500 ms gives "1500m" and 250,000,000 ms gives "250000S".
    const auto ms = std::max<std::int64_t>(t.count(), 0);
    if (ms < 100'000'000) return fmt::format("{}m", ms);
    return fmt::format("{}S", std::min<std::int64_t>(ms / 1000, 99'999'999));
}

}  // namespace

struct ClientCallbacks {
    static ClientConnection& self(void* ud) { return *static_cast<ClientConnection*>(ud); }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                         const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* ud) {
        // Both response headers and trailers arrive as HEADERS frames. Fields for an unknown or
        // already finished call are ignored.
        if (frame->hd.type != NGHTTP2_HEADERS) return 0;
        auto* c = self(ud).call(frame->hd.stream_id);
        if (!c || c->finished) return 0;
        const auto n = as_view(name, namelen);
        const auto v = as_view(value, valuelen);
        if (n == ":status") {
            int status = 0;
            // An unparsable :status leaves 0, which http_status_to_status turns into Unknown.
            std::from_chars(v.data(), v.data() + v.size(), status);
            c->http_status = status;
        } else if (n == "grpc-status") {
            c->grpc_status = std::string(v);
        } else if (n == "grpc-message") {
            c->grpc_message = percent_decode(v);
        } else if (n == "grpc-encoding" && frame->headers.cat == NGHTTP2_HCAT_RESPONSE) {
            c->encoding = std::string(v);
        } else if (!n.empty() && n.front() != ':' && n != "content-type") {
            c->metadata.emplace_back(std::string(n), std::string(v));
        }
        return 0;
    }

    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
        auto& conn = self(ud);
        switch (frame->hd.type) {
            case NGHTTP2_HEADERS:
                if (frame->headers.cat == NGHTTP2_HCAT_RESPONSE) {
                    if (auto* c = conn.call(frame->hd.stream_id)) conn.on_response_headers(*c);
                }
                break;
            case NGHTTP2_PING:
                // Only an acknowledgement ends the wait that schedule_ping started. Cancelling
                // ack_timer_ makes its handler see an error and not fail the connection.
                if (frame->hd.flags & NGHTTP2_FLAG_ACK) {
                    conn.awaiting_ack_ = false;
                    conn.ack_timer_.cancel();
                }
                break;
            case NGHTTP2_GOAWAY: conn.stop_accepting(); break;
            default: break;
        }
        return 0;
    }

    static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                             std::size_t len, void* ud) {
        auto& conn = self(ud);
        if (auto* c = conn.call(stream_id)) conn.on_data(*c, as_view(data, len));
        return 0;
    }

    static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* ud) {
        self(ud).on_stream_closed(stream_id, error_code);
        return 0;
    }

    static ssize_t read_request(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf, std::size_t length,
                                std::uint32_t* data_flags, nghttp2_data_source*, void* ud) {
        auto* c = self(ud).call(stream_id);
        // A temporal failure resets just this stream instead of the whole session.
        if (!c) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        // Copies as much unsent body as fits. For example, a 20-byte body with 16-byte buffers is
        // sent as 16 bytes, then 4 bytes with EOF.
        const std::size_t n = std::min(length, c->body.size() - c->body_sent);
        std::memcpy(buf, c->body.data() + c->body_sent, n);
        c->body_sent += n;
        if (c->body_sent == c->body.size()) {
            *data_flags |= NGHTTP2_DATA_FLAG_EOF;
            // The request bytes are released once fully handed over, so they are not held while
            // the reply is awaited.
            c->body = std::string();
            c->body_sent = 0;
        }
        return static_cast<ssize_t>(n);
    }
};

ClientConnection::ClientConnection(Socket socket, const ChannelSettings& settings, std::string authority)
    : H2Connection(std::move(socket)),
      settings_(settings),
      authority_(std::move(authority)),
      ping_timer_(socket_.get_executor()),
      ack_timer_(socket_.get_executor()) {}

ClientConnection::~ClientConnection() = default;

void ClientConnection::begin() {
    // The captured shared pointer keeps the connection alive until this setup has run on its
    // executor.
    asio::dispatch(executor(), [self = std::static_pointer_cast<ClientConnection>(shared_from_this())] {
        nghttp2_session_callbacks* cbs = nullptr;
        nghttp2_session_callbacks_new(&cbs);
        nghttp2_session_callbacks_set_on_header_callback(cbs, &ClientCallbacks::on_header);
        nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &ClientCallbacks::on_frame_recv);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &ClientCallbacks::on_data_chunk);
        nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &ClientCallbacks::on_stream_close);
        nghttp2_session_client_new(&self->session_, cbs, self.get());
        nghttp2_session_callbacks_del(cbs);
        const nghttp2_settings_entry settings[] = {
            {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
            {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindow)},
        };
        nghttp2_submit_settings(self->session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
        // Stream 0 is the connection itself: this raises the connection-level receive window,
        // since the SETTINGS entry above only sets the per-stream window.
        nghttp2_session_set_local_window_size(self->session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
        self->start();
        if (self->settings_.keepalive_interval) self->schedule_ping();
    });
}

void ClientConnection::submit(std::shared_ptr<ClientCall> c) {
    asio::dispatch(executor(), [self = std::static_pointer_cast<ClientConnection>(shared_from_this()), c = std::move(c)] {
        self->start_call(c);
        self->flush();
    });
}

void ClientConnection::cancel(std::shared_ptr<ClientCall> c) {
    asio::dispatch(executor(), [self = std::static_pointer_cast<ClientConnection>(shared_from_this()), c = std::move(c)] {
        // A call that already completed, timed out or failed has nothing left to reset.
        if (c->finished) return;
        self->fail_stream(*c, Status(Code::Cancelled, "operation was cancelled"));
        self->flush();
    });
}

void ClientConnection::start_call(const std::shared_ptr<ClientCall>& c) {
    if (closed()) {
        complete(*c, std::unexpected(transport_status("connection closed")));
        return;
    }
    // Declared outside the if so the bytes of any grpc-timeout entry stay alive until
    // nghttp2_submit_request has taken the header block.
    std::string timeout;
    std::vector<nghttp2_nv> nva = {
        header(":method", "POST"),         header(":scheme", "http"), header(":path", c->path),
        header(":authority", authority_), header("content-type", "application/grpc"), header("te", "trailers"),
    };
    if (c->timeout) {
        timeout = grpc_timeout(*c->timeout);
        nva.push_back(header("grpc-timeout", timeout));
    }
    nghttp2_data_provider provider{};
    provider.read_callback = &ClientCallbacks::read_request;
    const auto id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &provider, nullptr);
    if (id < 0) {
        // Stream ids used up: new calls go to a new connection.
        stop_accepting();
        complete(*c, std::unexpected(transport_status(nghttp2_strerror(id))));
        return;
    }
    // read_request finds the body through call(id) when flush sends data, so the call must be in
    // calls_ before then.
    c->stream_id = id;
    calls_.emplace(id, c);
    if (c->timeout) {
        c->deadline = std::make_unique<asio::steady_timer>(executor(), *c->timeout);
        // The deadline holds the call only weakly, so a call that was dropped is not kept alive.
        // The finished check skips calls that already ended.
        c->deadline->async_wait([self = std::static_pointer_cast<ClientConnection>(shared_from_this()),
                                 weak = std::weak_ptr<ClientCall>(c)](boost::system::error_code ec) {
            auto c = weak.lock();
            if (ec || !c || c->finished) return;
            self->fail_stream(*c, Status(Code::DeadlineExceeded, "Timeout expired"));
            self->flush();
        });
    }
}

ClientCall* ClientConnection::call(std::int32_t id) {
    const auto it = calls_.find(id);
    return it == calls_.end() ? nullptr : it->second.get();
}

void ClientConnection::complete(ClientCall& c, RawReply outcome) {
    // The first outcome wins. Later ones, such as a deadline racing a stream close, are dropped,
    // so done is signalled once.
    if (c.finished) return;
    c.finished = true;
    if (c.deadline) c.deadline->cancel();
    c.outcome = std::move(outcome);
    c.done.try_send(boost::system::error_code{});
}

void ClientConnection::fail_stream(ClientCall& c, Status status) {
    complete(c, std::unexpected(std::move(status)));
    // stream_id stays -1 until a stream exists, so calls that failed before submission send no
    // reset.
    if (c.stream_id > 0) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, c.stream_id, NGHTTP2_CANCEL);
}

void ClientConnection::on_response_headers(ClientCall& c) {
    if (c.finished) return;
    // Compressed replies are not supported: any encoding other than identity fails the call before
    // its data is read.
    if (c.encoding && *c.encoding != "identity") fail_stream(c, unsupported_encoding(*c.encoding));
}

void ClientConnection::on_data(ClientCall& c, std::string_view data) {
    if (c.finished) return;
    const auto result = c.reader.feed(data, [&](std::string_view payload) {
        // Only the first message is kept; later frames are still checked by the reader but
        // discarded.
        if (!c.message) c.message = std::string(payload);
        return true;
    });
    if (const auto* err = std::get_if<FrameError>(&result)) fail_stream(c, reply_frame_status(*err, c.http_status));
}

void ClientConnection::on_stream_closed(std::int32_t id, std::uint32_t error_code) {
    const auto it = calls_.find(id);
    if (it == calls_.end()) return;
    // The entry is removed before the outcome is decided, so calls_ never keeps a closed stream,
    // finished or not.
    auto c = std::move(it->second);
    calls_.erase(it);
    if (c->finished) return;
    if (c->grpc_status) {
        std::uint64_t number = 0;
        const auto& text = *c->grpc_status;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
        // The status must parse fully as a number. For example, "5" goes to code_from_number(5),
        // while "5x" or "" gives Unknown.
        const Code code = (ec == std::errc() && end == text.data() + text.size()) ? code_from_number(number) : Code::Unknown;
        if (code != Code::Ok) {
            Status status(code, std::move(c->grpc_message));
            status.metadata = std::move(c->metadata);
            complete(*c, std::unexpected(std::move(status)));
        } else if (!c->reader.at_boundary()) {
            complete(*c, std::unexpected(unexpected_eof()));
        } else if (!c->message) {
            complete(*c, std::unexpected(Status(Code::Internal, std::string(kMissingResponse))));
        } else {
            complete(*c, std::move(*c->message));
        }
        return;
    }
    // Without grpc-status, a reset code comes first, then a truncated frame, and only then the
    // HTTP status.
    if (error_code != NGHTTP2_NO_ERROR) {
        complete(*c, std::unexpected(reset_status(error_code)));
    } else if (!c->reader.at_boundary()) {
        complete(*c, std::unexpected(unexpected_eof()));
    } else {
        complete(*c, std::unexpected(http_status_to_status(c->http_status)));
    }
}

void ClientConnection::on_closed(const std::string& reason) {
    ping_timer_.cancel();
    ack_timer_.cancel();
    // The map is moved out so that calls_ is empty while the calls complete. clear() is needed
    // because a moved-from map has no guaranteed contents.
    auto calls = std::move(calls_);
    calls_.clear();
    for (auto& [id, c] : calls) complete(*c, std::unexpected(transport_status(reason)));
}

void ClientConnection::schedule_ping() {
    ping_timer_.expires_after(*settings_.keepalive_interval);
    ping_timer_.async_wait([self = std::static_pointer_cast<ClientConnection>(shared_from_this())](boost::system::error_code ec) {
        if (ec || self->closed()) return;
        // A new ping is sent only when none is outstanding, and only if idle pinging is allowed or
        // calls are in flight. The timer is rearmed either way.
        if (!self->awaiting_ack_ && (self->settings_.keepalive_while_idle || !self->calls_.empty())) {
            nghttp2_submit_ping(self->session_, NGHTTP2_FLAG_NONE, nullptr);
            self->awaiting_ack_ = true;
            self->ack_timer_.expires_after(self->settings_.keepalive_timeout);
            self->ack_timer_.async_wait([self](boost::system::error_code wait_ec) {
                // The awaiting_ack_ check also covers an acknowledgement that arrives after the
                // timer expired but before this handler ran.
                if (!wait_ec && self->awaiting_ack_) self->fail("keep-alive ping timed out");
            });
            self->flush();
        }
        self->schedule_ping();
    });
}

}  // namespace zuv::rpc::detail
