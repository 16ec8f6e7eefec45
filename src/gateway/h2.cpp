/*
 * Serves gateway requests over HTTP/2 on top of the H2ServerConnection session. Header callbacks
 * fill a Stream's RequestHead; the router then either answers at once or gives a route, for which
 * a JSON body is collected up to its limit before a handler coroutine is started on io_. Finished
 * handlers come back to the connection's executor, where submit queues the response with a data
 * source that hands nghttp2 the body in pieces without copying it. HeldReplies counts the reply
 * bytes held on each of two lines, small and large routes; HeldShare adds and removes one stream's
 * part, and a release may wake streams waiting for room.
 */
#include "gateway/h2.hpp"

#include "gateway/freed_memory.hpp"
#include "proto/json.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include <charconv>
#include <utility>

namespace zuv::gateway {

namespace asio = boost::asio;
using rpc::detail::as_view;
using rpc::detail::header;

namespace {

Response rejection(const proto::JsonRejection& r) {
    return Response{r.status, {{"content-type", std::string(proto::kJsonRejectionContentType)}}, r.text};
}

}  // namespace

struct H2GatewayCallbacks {
    static H2GatewayConnection& self(void* ud) {
        return static_cast<H2GatewayConnection&>(*static_cast<H2GatewayConnection::Base*>(ud));
    }

    // The body's DATA frames are not copied into the session: read_body says how much goes into
    // each frame and send_data queues that part of the body itself for writing. The end of an
    // answer given before the request ended waits for the request's (holds_answer_end).
    static ssize_t read_body(nghttp2_session*, std::int32_t stream_id, std::uint8_t*, std::size_t length,
                             std::uint32_t* data_flags, nghttp2_data_source*, void* ud) {
        auto& conn = self(ud);
        const auto it = conn.streams_.find(stream_id);
        // No such stream, or no reply yet: the session is told this callback failed for the
        // stream.
        if (it == conn.streams_.end() || !it->second->reply) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        auto& s = *it->second;
        const std::size_t n = std::min(length, s.reply->size - s.reply_read);
        // With the whole body read while the answer's end must still wait, the data source is
        // deferred so END_STREAM is not sent yet.
        if (n == 0 && conn.holds_answer_end(s)) return NGHTTP2_ERR_DEFERRED;
        // Only the count moves here; with NO_COPY, nghttp2 calls send_data with the frame header,
        // and send_data queues the bytes themselves.
        s.reply_read += n;
        *data_flags |= NGHTTP2_DATA_FLAG_NO_COPY;
        // EOF goes on the frame carrying the last byte: a 20000-byte body read with length 16384
        // is sent as 16384, then 3616 bytes with EOF, unless the end must wait.
        if (s.reply_read == s.reply->size && !conn.holds_answer_end(s)) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
    }
};

H2GatewayConnection::H2GatewayConnection(rpc::detail::Socket socket, std::shared_ptr<const Router> router,
                                         asio::any_io_executor io)
    : H2ServerConnection(std::move(socket)), router_(std::move(router)), io_(std::move(io)) {}

H2GatewayConnection::~H2GatewayConnection() = default;

HeldReplies::~HeldReplies() {
    // A count that once refused a stream makes its destruction hand freed memory back to the
    // system.
    if (reached_bound) give_back_freed_memory();
}

bool HeldReplies::admits() {
    // Admits while bytes are below the bound, so one reservation can carry the count past it; the
    // first refusal is remembered.
    if (bytes < bound) return true;
    reached_bound = true;
    return false;
}

HeldShare::HeldShare(std::shared_ptr<HeldReplies> count, std::size_t n) : count_(std::move(count)), n_(n) {
    // The count rises here and falls in give_back; a moved-from share holds nothing, so each byte
    // is returned exactly once.
    count_->bytes += n_;
}
HeldShare::HeldShare(HeldShare&& other) noexcept : count_(std::move(other.count_)), n_(std::exchange(other.n_, 0)) {}
HeldShare& HeldShare::operator=(HeldShare&& other) noexcept {
    if (this != &other) {
        give_back();
        count_ = std::move(other.count_);
        n_ = std::exchange(other.n_, 0);
    }
    return *this;
}
HeldShare::~HeldShare() { give_back(); }
void HeldShare::give_back() {
    if (!count_) return;
    count_->bytes -= n_;
    // released runs only for a non-zero share, so resetting an empty share wakes nobody.
    if (n_ > 0 && count_->released) count_->released();
    count_.reset();
    n_ = 0;
}

void H2GatewayConnection::begin(std::string received) {
    // A decrease may let waiting handlers start; they start in a turn of their own, since it can
    // come from inside the session or a write.
    const auto released = [weak = std::weak_ptr(std::static_pointer_cast<H2GatewayConnection>(shared_from_this()))] {
        auto conn = weak.lock();
        if (!conn || conn->wake_posted_ || !conn->has_waiting()) return;
        conn->wake_posted_ = true;
        asio::post(conn->executor(), [conn] { conn->wake(); });
    };
    for (auto& held : held_) held->released = released;
    begin_session(std::move(received));
}

std::size_t H2GatewayConnection::line(const Stream& s) {
    return !s.route || s.route->largest_reply <= kSmallReply ? 0 : 1;
}

bool H2GatewayConnection::may_start(const Stream& s) { return held_[line(s)]->admits(); }

void H2GatewayConnection::wake() {
    // Cleared before the waiting streams start, so a release during start_waiting can post the
    // next wake.
    wake_posted_ = false;
    start_waiting();
    flush();
}

void H2GatewayConnection::on_header(Stream& s, nghttp2_headers_category cat, std::string_view n, std::string_view v) {
    if (cat != NGHTTP2_HCAT_REQUEST) return;
    auto& head = s.head;
    if (n == ":method") {
        head.method = std::string(v);
    } else if (n == ":path") {
        head.target = std::string(v);
    } else if (n == ":authority") {
        s.authority = std::string(v);
    } else if (n == "host") {
        // Only the first host, origin and content-type are kept; a given :authority later replaces
        // host in on_request_headers.
        if (!head.host) head.host = std::string(v);
    } else if (n == "origin") {
        if (!head.origin) head.origin = std::string(v);
    } else if (n == "content-type") {
        if (!head.content_type) head.content_type = std::string(v);
    } else if (n == "content-length") {
        std::uint64_t length = 0;
        const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), length);
        // A content-length that is not all digits or does not fit 64 bits is ignored, and the body
        // limit is then enforced by on_data alone.
        if (ec == std::errc() && end == v.data() + v.size()) s.content_length = length;
    }
}

void H2GatewayConnection::on_request_headers(Stream& s) {
    if (s.authority) s.head.host = s.authority;
    auto decision = router_->decide(s.head);
    if (auto* early = std::get_if<Response>(&decision)) {
        respond(s, std::move(*early));
        return;
    }
    const auto dispatch = std::get<Router::Dispatch>(decision);
    s.route = dispatch.route;
    if (dispatch.reads_body) {
        // A declared length over the limit is refused before any body byte is stored.
        if (s.content_length && *s.content_length > proto::kJsonBodyLimit) {
            respond(s, rejection(proto::json_body_too_large()));
            return;
        }
        s.collecting = true;
    } else {
        // GET and HEAD: the body, if any, is dropped unread; the handler starts now.
        schedule(s);
    }
}

void H2GatewayConnection::on_data(Stream& s, std::string_view data) {
    if (!s.collecting) return;
    // Past the limit, the gathered body is freed and collecting stops, so later DATA frames and
    // the request's end are ignored.
    if (s.body.size() + data.size() > proto::kJsonBodyLimit) {
        s.collecting = false;
        s.body = std::string();
        respond(s, rejection(proto::json_body_too_large()));
        return;
    }
    s.body.append(data);
}

void H2GatewayConnection::on_request_end(Stream& s) {
    if (!s.collecting) return;
    s.collecting = false;
    schedule(s);
}

void H2GatewayConnection::run_handler(Stream& s) {
    auto self = std::static_pointer_cast<H2GatewayConnection>(shared_from_this());
    auto task = [](std::shared_ptr<H2GatewayConnection> conn, std::int32_t id, const Route* route, RequestHead head,
                   std::string body) -> asio::awaitable<void> {
        auto handling = conn->router_->handle(*route, head, std::move(body));
        Response response = co_await std::move(handling);
        conn->router_->finish(head, response);
        // The handler runs on io_; its answer is dispatched back to the connection's executor,
        // where the stream state is touched.
        asio::dispatch(conn->executor(), [conn, id, response = std::move(response)]() mutable {
            conn->finish(id, std::move(response));
        });
    };
    // The route's largest reply is reserved before the handler runs, so the line's count covers
    // replies still being made.
    s.reserved = HeldShare(held_[line(s)], s.route->largest_reply);
    s.task.start(io_, task(self, s.id, s.route, s.head, std::move(s.body)));
}

int H2GatewayConnection::send_data(Stream& s, const std::uint8_t* framehd, std::size_t length) {
    if (!s.reply) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    queue_bytes(as_view(framehd, 9));
    for (std::size_t left = length; left > 0;) {
        // A frame may span pieces: byte reply_sent lies in piece reply_sent / kHeldPiece at offset
        // reply_sent % kHeldPiece, and each slice keeps the HeldBody alive through an aliasing
        // pointer.
        const std::string& piece = s.reply->pieces[s.reply_sent / kHeldPiece];
        const std::size_t at = s.reply_sent % kHeldPiece;
        const std::size_t n = std::min(left, piece.size() - at);
        queue_body(std::string_view(piece).substr(at, n), std::shared_ptr<const std::string>(s.reply, &piece));
        s.reply_sent += n;
        left -= n;
    }
    return 0;
}

void H2GatewayConnection::finish(std::int32_t id, Response response) {
    auto* s = stream(id);
    // A stream that is gone or already answered drops the handler's late response.
    if (!s || s->answered) return;
    s->running = false;
    submit(*s, std::move(response));
    s->reserved = HeldShare();  // the reply's own text is counted now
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
    // For HEAD the content-length above keeps the real body size while no body bytes are sent.
    if (s.head.is_head()) response.body = std::string();
    // No body and a finished request: the response ends the stream in its HEADERS, with no data
    // source.
    if (response.body.empty() && s.request_ended) {
        nghttp2_submit_response(session_, s.id, nva.data(), nva.size(), nullptr);
        return;
    }
    // Through a data source even when empty: the end of an early answer may have to wait. A
    // client that does not read keeps the body: it is held without the slack its making left.
    auto held = std::make_shared<HeldBody>();
    auto& body = response.body;
    held->size = body.size();
    if (body.size() <= kHeldPiece) {
        // A body up to kHeldPiece is kept whole, shrunk when its capacity exceeds its size by more
        // than an eighth: 1000 bytes in a capacity of 1200 is shrunk, in 1100 it is not.
        if (body.capacity() > body.size() + body.size() / 8) body.shrink_to_fit();
        held->pieces.push_back(std::move(body));
    } else {
        // A larger body is copied into pieces of kHeldPiece, so no single block of the whole
        // reply's size stays held while the client reads.
        for (std::size_t at = 0; at < body.size(); at += kHeldPiece) held->pieces.push_back(body.substr(at, kHeldPiece));
    }
    std::size_t bytes = 0;
    // Counted by capacity, the memory the pieces really hold, and charged to the stream's line
    // until the share is released.
    for (const auto& piece : held->pieces) bytes += piece.capacity();
    held->share = HeldShare(held_[line(s)], bytes);
    s.reply = std::move(held);
    nghttp2_data_provider provider{};
    provider.read_callback = &H2GatewayCallbacks::read_body;
    nghttp2_submit_response(session_, s.id, nva.data(), nva.size(), &provider);
}

}  // namespace zuv::gateway
