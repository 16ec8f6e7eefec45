// Bytes from a browser or script as one HTTP/1.x connection's input to the gateway: the real
// connection code (HTTP/2 preface sniffing, request reading, keep-alive and pipelining, 100
// Continue, body limits), the router's Host and Origin rules, body extraction by the JSON request
// reader, and the backend call, whose channels point at a port that refuses connections (so a
// dispatched request is answered 500 after its body was read and checked). The client end sends
// the input, and closes its sending side only once the gateway has gone quiet, so pipelined
// requests are answered in turn. Besides the sanitizers' checks: the gateway's output is a
// sequence of well-formed HTTP/1.x answers, each final one carrying the cross-origin headers
// (but the 400 for a head that could not be read, which has no origin to answer).

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/in_process.hpp"
#include "gateway/routers/mod.hpp"
#include "gateway/serve.hpp"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::size_t kMaxQuietRounds = 100000;

using zuv::fuzz::refusing_endpoint;

asio::awaitable<void> send_all(asio::local::stream_protocol::socket& socket, std::string_view input) {
    (void)co_await asio::async_write(socket, asio::buffer(input), asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> read_all(asio::local::stream_protocol::socket& socket, std::string& out) {
    for (;;) {  // ends at the gateway's close: bounded by the run's time limit
        char chunk[16384];
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        out.append(chunk, n);
        if (ec) co_return;
    }
}

// The answers must parse one after another to the end of the output (a HEAD answer has a length
// but no body, so output that may hold one is left alone).
void check_answers(std::string_view output) {
    while (!output.empty()) {
        http::response_parser<http::string_body> parser;
        parser.eager(true);
        boost::system::error_code ec;
        const std::size_t used = parser.put(asio::buffer(output.data(), output.size()), ec);
        if (ec || !parser.is_done()) std::abort();
        output.remove_prefix(used);
        const auto& res = parser.get();
        if (res.result_int() == 100 || res.result_int() == 400) continue;
        const auto vary = res.find(http::field::vary);
        if (vary == res.end() || vary->value().find("origin") == std::string_view::npos) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (input.starts_with(kPreface)) return 0;  // HTTP/2: another harness's ground
    std::string output;
    {
        asio::io_context io;
        const auto nowhere = refusing_endpoint();
        const auto lazy = [&] { return zuv::rpc::Channel::lazy(io.get_executor(), nowhere, zuv::gateway::routers::channel_settings()); };
        const zuv::gateway::routers::Clients clients{lazy(), lazy(), lazy(), lazy()};
        auto router = zuv::gateway::routers::build_router(clients);

        auto pair = zuv::fuzz::socket_pair(io.get_executor(), io.get_executor());
        asio::co_spawn(io, zuv::gateway::serve_connection(std::move(pair.near), std::move(router)), asio::detached);
        asio::co_spawn(io, send_all(pair.far, input), asio::detached);
        asio::co_spawn(io, read_all(pair.far, output), asio::detached);
        // Everything the gateway can do with the input done, the client stops sending.
        for (std::size_t round = 0; round < kMaxQuietRounds && io.poll() > 0; ++round) {
        }
        boost::system::error_code ignored;
        pair.far.shutdown(asio::socket_base::shutdown_send, ignored);
        zuv::fuzz::run_to_completion(io, std::chrono::seconds(5));
    }
    // ZUV_FUZZ_SHOW=1 shows what the gateway answered, when looking into an input.
    if (std::getenv("ZUV_FUZZ_SHOW") != nullptr) std::fwrite(output.data(), 1, output.size(), stderr);
    if (input.find("HEAD") == std::string_view::npos) check_answers(output);
    return 0;
}
