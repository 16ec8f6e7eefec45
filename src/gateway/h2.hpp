#pragma once
// HTTP/2 connections of the gateway (prior knowledge, no TLS), on the project's nghttp2
// connection base: each request stream runs the router's exchange in a task of its own, so
// requests on one connection are served concurrently. A stream reset by the client, or a lost
// connection, cancels its handler and with it the backend call.

#include "gateway/router.hpp"
#include "rpc/h2_connection.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace zuv::gateway {

class H2GatewayConnection final : public rpc::detail::H2Connection {
public:
    // `io` is the runtime's executor; each handler gets a strand of its own on it.
    H2GatewayConnection(rpc::detail::Socket socket, std::shared_ptr<const Router> router, boost::asio::any_io_executor io);
    ~H2GatewayConnection() override;
    // Starts serving; `received` holds the bytes already read (the preface and what followed).
    void begin(std::string received);

private:
    struct Stream;
    friend struct H2GatewayCallbacks;

    void on_closed(const std::string& reason) override;
    void after_receive() override;

    Stream* stream(std::int32_t id);
    void on_request_head(Stream& s);
    void on_data(Stream& s, std::string_view data);
    void on_request_end(Stream& s);
    void on_stream_closed(std::int32_t id);
    void run_handler(Stream& s);
    void respond(Stream& s, Response response);
    void submit(Stream& s, Response response);
    void finish(std::int32_t id, Response response);

    std::shared_ptr<const Router> router_;
    boost::asio::any_io_executor io_;
    std::unordered_map<std::int32_t, std::unique_ptr<Stream>> streams_;
    std::vector<std::int32_t> ready_;  // streams whose handler starts at the end of this read turn
};

}  // namespace zuv::gateway
