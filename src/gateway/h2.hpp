#pragma once
// HTTP/2 connections of the gateway (prior knowledge, no TLS), on the project's HTTP/2 server
// base: each request stream runs the router's exchange in a task of its own, so requests on one
// connection are served concurrently. A stream reset by the client, or a lost connection,
// cancels its handler and with it the backend call. The rest of a body answered early (421,
// 413, 415, 404, 405) is read and dropped, so that browsers and curl see the answer. Handlers
// wait while the connection holds too many reply bytes that its client has not read (below).

#include "gateway/router.hpp"
#include "rpc/h2_server.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zuv::gateway {

// What the replies of one connection may hold before its next handler waits: the body of each
// reply from the moment it is made until its last byte has been written or its stream is gone,
// and for each running handler, from its start, the longest text its route can give. A
// handler starts only while the count is below this (so the first one always does): a client
// that does not read makes the connection hold at most this plus one reply, however many streams
// it opens at once, and its further requests wait, their streams open, until it reads. Nothing is
// refused for it.
inline constexpr std::size_t kMaxHeldReplyBytes = 16 * 1024 * 1024;

// A route whose longest reply is at most kSmallReply is small. Its requests wait in a line of
// their own, counted apart under kSmallReplyBytes, so that they never wait behind large replies
// that the client has not read yet: a small reply adds hardly anything to what is held. With both
// lines full a connection holds at most kMaxHeldReplyBytes plus one large reply and
// kSmallReplyBytes plus one small one. Early answers of the router itself count as small.
inline constexpr std::size_t kSmallReply = 64 * 1024;
inline constexpr std::size_t kSmallReplyBytes = 1024 * 1024;

// The count of one line of a connection's held reply bytes, shared with what holds them: a
// reply's text can outlive its stream in the write queue, and gives its bytes back whenever its
// last holder drops it.
struct HeldReplies {
    explicit HeldReplies(std::size_t bound) : bound(bound) {}
    HeldReplies(const HeldReplies&) = delete;
    HeldReplies& operator=(const HeldReplies&) = delete;
    // Runs once the last reply of the line is gone: the memory that a client made the gateway
    // hold (it reached the bound) is handed back (see freed_memory.hpp).
    ~HeldReplies();

    // Whether one more handler may start: while the count is below the bound.
    [[nodiscard]] bool admits();

    const std::size_t bound;
    std::size_t bytes = 0;
    bool reached_bound = false;      // a handler had to wait
    std::function<void()> released;  // after a decrease, on the connection's strand or at its end
};

// `n` bytes of the count, given back when it goes.
class HeldShare {
public:
    HeldShare() = default;
    HeldShare(std::shared_ptr<HeldReplies> count, std::size_t n);
    HeldShare(HeldShare&& other) noexcept;
    HeldShare& operator=(HeldShare&& other) noexcept;
    ~HeldShare();

private:
    void give_back();
    std::shared_ptr<HeldReplies> count_;
    std::size_t n_ = 0;
};

// A reply's body as a connection holds it until it has been written: in pieces of at most
// kHeldPiece bytes, counted while anything holds it. Pieces of one size fill the gaps that the
// passing buffers of handlers (backend replies, messages, texts being made) leave in the
// allocator's heaps, where texts of megabytes in one piece would not fit and would grow the heaps
// instead, beyond the bytes counted.
inline constexpr std::size_t kHeldPiece = 64 * 1024;

struct HeldBody {
    std::vector<std::string> pieces;
    std::size_t size = 0;
    HeldShare share;
};

struct H2GatewayStream : rpc::detail::ServerStream {
    RequestHead head;
    std::optional<std::string> authority;
    std::optional<std::uint64_t> content_length;
    const Route* route = nullptr;
    bool collecting = false;  // the body is being read for the handler
    std::string body;
    HeldShare reserved;                     // while the handler runs: its route's longest reply
    std::shared_ptr<const HeldBody> reply;  // the body being sent
    std::size_t reply_read = 0;
    std::size_t reply_sent = 0;
};

class H2GatewayConnection final
    : public rpc::detail::H2ServerConnection<H2GatewayConnection, H2GatewayStream, 2> {
public:
    // `io` is the runtime's executor; each handler gets a strand of its own on it.
    H2GatewayConnection(rpc::detail::Socket socket, std::shared_ptr<const Router> router, boost::asio::any_io_executor io);
    ~H2GatewayConnection() override;
    // Starts serving; `received` holds the bytes already read (the preface and what followed).
    void begin(std::string received);

private:
    using Stream = H2GatewayStream;
    using Base = rpc::detail::H2ServerConnection<H2GatewayConnection, H2GatewayStream, 2>;
    friend Base;
    friend struct H2GatewayCallbacks;

    static constexpr bool kDrainsEarlyAnswers = true;
    // The lines: small routes' requests first, then the others.
    [[nodiscard]] static std::size_t line(const Stream& s);
    [[nodiscard]] bool may_start(const Stream& s);
    void on_header(Stream& s, nghttp2_headers_category cat, std::string_view name, std::string_view value);
    void on_request_headers(Stream& s);
    void on_data(Stream& s, std::string_view data);
    void on_request_end(Stream& s);
    void run_handler(Stream& s);
    int send_data(Stream& s, const std::uint8_t* framehd, std::size_t length);

    void respond(Stream& s, Response response);
    void submit(Stream& s, Response response);
    void finish(std::int32_t id, Response response);

    // Starts the handlers that may start now, from a turn of the strand of their own.
    void wake();

    std::shared_ptr<const Router> router_;
    boost::asio::any_io_executor io_;
    // The count of each line's held replies.
    std::array<std::shared_ptr<HeldReplies>, 2> held_{std::make_shared<HeldReplies>(kSmallReplyBytes),
                                                      std::make_shared<HeldReplies>(kMaxHeldReplyBytes)};
    bool wake_posted_ = false;
};

}  // namespace zuv::gateway
