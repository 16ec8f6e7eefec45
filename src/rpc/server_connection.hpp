#pragma once
// The server side of one HTTP/2 connection: each request stream is routed by its exact path,
// its body read as gRPC frames (checked as each prefix arrives), and its handler run on a strand
// of its own once the body has ended. A reset stream or a lost connection cancels the handler.
// Replies are written from the handler's encoded message in place, without copies.

#include "rpc/grpc_frame.hpp"
#include "rpc/h2_server.hpp"
#include "rpc/method.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

namespace zuv::rpc::detail {

struct GrpcStream;

class ServerConnection final : public H2ServerConnection<ServerConnection, GrpcStream> {
public:
    // `io` is the runtime's executor, on which each call gets a strand of its own.
    ServerConnection(Socket socket, std::shared_ptr<const MethodTable> methods, boost::asio::any_io_executor io);
    ~ServerConnection() override;
    // Makes the session and starts serving; call once, from any thread.
    void begin();

private:
    using Stream = GrpcStream;
    friend class H2ServerConnection<ServerConnection, GrpcStream>;
    friend struct ServerCallbacks;

    // gRPC clients take a reset of the rest of a request after its answer in their stride, and
    // a reply waits for window only as long as its client lets it.
    static constexpr bool kDrainsEarlyAnswers = false;
    [[nodiscard]] bool may_start(const Stream&) const { return true; }
    void on_header(Stream& s, nghttp2_headers_category cat, std::string_view name, std::string_view value);
    void on_request_headers(Stream& s);
    void on_data(Stream& s, std::string_view data);
    void on_request_end(Stream& s);
    void run_handler(Stream& s);
    int send_data(Stream& s, const std::uint8_t* framehd, std::size_t length);
    static boost::asio::awaitable<void> serve_call(std::shared_ptr<ServerConnection> self, std::int32_t id,
                                                   std::shared_ptr<UnaryCall> call);
    void finish(std::int32_t id, RawReply reply);

    void answer_unimplemented(Stream& s);
    void answer_status(Stream& s, const Status& status);
    // The bytes left for a "grpc-message" value beside `fields` in one answer's header block.
    [[nodiscard]] std::size_t message_room(std::span<const nghttp2_nv> fields) const;
    void answer_reply(Stream& s, std::string message);

    std::shared_ptr<const MethodTable> methods_;
    boost::asio::any_io_executor io_;
};

}  // namespace zuv::rpc::detail
