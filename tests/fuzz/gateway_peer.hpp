#pragma once
// One client connection's bytes through the gateway's real connection code (the HTTP/2 preface
// sniffing, HTTP/1.x or HTTP/2, the router's Host and Origin rules, body reading and extraction),
// with backends whose channels point at a port that refuses connections (so a dispatched request
// is answered 500 after its body was read and checked). The client end sends the input, and
// closes its sending side only once the gateway has gone quiet, so that everything the input asks
// is answered first. Returns everything the gateway wrote.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "fuzz/in_process.hpp"
#include "gateway/routers/mod.hpp"
#include "gateway/serve.hpp"

namespace zuv::fuzz {

inline std::string gateway_conversation(std::string_view input) {
    namespace asio = boost::asio;
    using Peer = asio::local::stream_protocol::socket;
    constexpr std::size_t kMaxQuietRounds = 100000;
    std::string output;
    asio::io_context io;
    const auto nowhere = refusing_endpoint();
    const auto lazy = [&] { return rpc::Channel::lazy(io.get_executor(), nowhere, gateway::routers::channel_settings()); };
    const gateway::routers::Clients clients{lazy(), lazy(), lazy(), lazy()};
    auto router = gateway::routers::build_router(clients);

    auto pair = socket_pair(io.get_executor(), io.get_executor());
    asio::co_spawn(io, gateway::serve_connection(std::move(pair.near), std::move(router)), asio::detached);
    asio::co_spawn(
        io,
        [](Peer& socket, std::string_view bytes) -> asio::awaitable<void> {
            (void)co_await asio::async_write(socket, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
        }(pair.far, input),
        asio::detached);
    asio::co_spawn(
        io,
        [](Peer& socket, std::string& out) -> asio::awaitable<void> {
            for (;;) {  // ends at the gateway's close: bounded by the run's time limit
                char chunk[16384];
                auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
                out.append(chunk, n);
                if (ec) co_return;
            }
        }(pair.far, output),
        asio::detached);
    // Everything the gateway can do with the input done, the client stops sending.
    for (std::size_t round = 0; round < kMaxQuietRounds && io.poll() > 0; ++round) {
    }
    boost::system::error_code ignored;
    pair.far.shutdown(asio::socket_base::shutdown_send, ignored);
    run_to_completion(io, std::chrono::seconds(5));
    return output;
}

}  // namespace zuv::fuzz
