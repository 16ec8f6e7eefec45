#pragma once
// HTTP/2 connections of the gateway (prior knowledge, no TLS), on the project's HTTP/2 server
// base: each request stream runs the router's exchange in a task of its own, so requests on one
// connection are served concurrently. A stream reset by the client, or a lost connection,
// cancels its handler and with it the backend call. The rest of a body answered early (421,
// 413, 415, 404, 405) is read and dropped, so that browsers and curl see the answer.

#include "gateway/router.hpp"
#include "rpc/h2_server.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <optional>
#include <string>

namespace zuv::gateway {

// The reply bytes one connection may hold waiting for its client's flow-control window. A client
// that asks for large replies and never reads them gets its further streams refused
// (REFUSED_STREAM) until it reads; one that reads never meets it.
inline constexpr std::size_t kMaxHeldReplyBytes = 16 * 1024 * 1024;

struct H2GatewayStream : rpc::detail::ServerStream {
    RequestHead head;
    std::optional<std::string> authority;
    std::optional<std::uint64_t> content_length;
    const Route* route = nullptr;
    bool collecting = false;  // the body is being read for the handler
    std::string body;
    std::shared_ptr<const std::string> reply;  // the body being sent
    std::size_t reply_read = 0;
    std::size_t reply_sent = 0;
};

class H2GatewayConnection final : public rpc::detail::H2ServerConnection<H2GatewayConnection, H2GatewayStream> {
public:
    // `io` is the runtime's executor; each handler gets a strand of its own on it.
    H2GatewayConnection(rpc::detail::Socket socket, std::shared_ptr<const Router> router, boost::asio::any_io_executor io);
    ~H2GatewayConnection() override;
    // Starts serving; `received` holds the bytes already read (the preface and what followed).
    void begin(std::string received);

private:
    using Stream = H2GatewayStream;
    friend class rpc::detail::H2ServerConnection<H2GatewayConnection, H2GatewayStream>;
    friend struct H2GatewayCallbacks;

    static constexpr bool kDrainsEarlyAnswers = true;
    [[nodiscard]] bool takes_new_streams() const;
    void on_header(Stream& s, nghttp2_headers_category cat, std::string_view name, std::string_view value);
    void on_request_headers(Stream& s);
    void on_data(Stream& s, std::string_view data);
    void on_request_end(Stream& s);
    void run_handler(Stream& s);
    int send_data(Stream& s, const std::uint8_t* framehd, std::size_t length);

    void respond(Stream& s, Response response);
    void submit(Stream& s, Response response);
    void finish(std::int32_t id, Response response);

    std::shared_ptr<const Router> router_;
    boost::asio::any_io_executor io_;
};

}  // namespace zuv::gateway
