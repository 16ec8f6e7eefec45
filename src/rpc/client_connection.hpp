#pragma once
// The client side of one HTTP/2 connection: unary calls as request streams, their replies read
// as gRPC frames within the reply limit, and HTTP/2 keep-alive pings.

#include "rpc/channel_settings.hpp"
#include "rpc/grpc_frame.hpp"
#include "rpc/h2_connection.hpp"
#include "rpc/method.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>
#include <unordered_map>

namespace zuv::rpc::detail {

// One unary call in flight. Its fields after `done` belong to the connection's strand.
struct ClientCall {
    ClientCall(boost::asio::any_io_executor caller, std::string p, std::string framed, const CallOptions& options)
        : done(caller, 1), path(std::move(p)), body(std::move(framed)), timeout(options.timeout),
          reader(options.max_reply_size) {}

    // Signalled once `outcome` is set; safe across threads.
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> done;
    RawReply outcome;

    std::string path;
    std::string body;
    std::size_t body_sent = 0;
    std::optional<std::chrono::milliseconds> timeout;

    std::int32_t stream_id = -1;
    int http_status = 0;
    std::optional<std::string> grpc_status;
    std::string grpc_message;
    std::optional<std::string> encoding;
    Metadata metadata;
    FrameReader reader;
    std::optional<std::string> message;
    bool finished = false;
    std::unique_ptr<boost::asio::steady_timer> deadline;
};

class ClientConnection final : public H2Connection {
public:
    ClientConnection(Socket socket, const ChannelSettings& settings, std::string authority);
    ~ClientConnection() override;
    // Sends the preface and starts; call once.
    void begin();
    // Starts a call; its outcome arrives on call->done. From any thread.
    void submit(std::shared_ptr<ClientCall> call);
    // Abandons a call: the stream is reset. From any thread.
    void cancel(std::shared_ptr<ClientCall> call);

private:
    friend struct ClientCallbacks;

    void on_closed(const std::string& reason) override;
    ClientCall* call(std::int32_t id);
    void start_call(const std::shared_ptr<ClientCall>& c);
    void complete(ClientCall& c, RawReply outcome);
    void fail_stream(ClientCall& c, Status status);
    void on_response_headers(ClientCall& c);
    void on_data(ClientCall& c, std::string_view data);
    void on_stream_closed(std::int32_t id, std::uint32_t error_code);
    void schedule_ping();

    ChannelSettings settings_;
    std::string authority_;
    std::unordered_map<std::int32_t, std::shared_ptr<ClientCall>> calls_;
    boost::asio::steady_timer ping_timer_;
    boost::asio::steady_timer ack_timer_;
    bool awaiting_ack_ = false;
};

}  // namespace zuv::rpc::detail
