// Our server: the shared gRPC layer answering /zuvbench.Echo/Echo with the request, run the way
// every service runs (one io_context, two worker threads, stopped by SIGINT or SIGTERM).
//
//   grpc_echo_zuv PORT      listens on [::1]:PORT, prints "listening on [::1]:PORT" once bound

#include "echo.pb.h"

#include "core/log.hpp"
#include "core/runner.hpp"
#include "rpc/server.hpp"
#include "rpc/unary.hpp"

#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/this_coro.hpp>

#include <charconv>
#include <cstdio>
#include <string_view>

namespace {

namespace asio = boost::asio;
using zuvbench::EchoMsg;

zuv::rpc::MethodTable echo_methods() {
    return {
        {"/zuvbench.Echo/Echo",
         zuv::rpc::unary<EchoMsg, EchoMsg>([](EchoMsg request) -> asio::awaitable<std::expected<EchoMsg, zuv::rpc::Status>> {
             co_return request;
         })},
    };
}

asio::awaitable<zuv::core::Result<void>> serve(std::uint16_t port) {
    const asio::ip::tcp::endpoint endpoint(asio::ip::address_v6::loopback(), port);
    auto server = zuv::rpc::Server::start(co_await asio::this_coro::executor, endpoint, echo_methods());
    if (!server) co_return std::unexpected(std::move(server.error()));
    std::printf("listening on [::1]:%u\n", static_cast<unsigned>(port));
    std::fflush(stdout);
    co_await server->wait();
    co_return zuv::core::Result<void>{};
}

}  // namespace

int main(int argc, char** argv) {
    std::uint16_t port = 0;
    const std::string_view text = argc == 2 ? argv[1] : "";
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (argc != 2 || ec != std::errc{} || end != text.data() + text.size() || port == 0) {
        std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
        return 2;
    }
    // Warnings and errors of the transport reach standard error, where run.sh collects them.
    zuv::core::log::init_logger("warn");
    const auto result = zuv::core::run_service_blocking("ECHO", [port] { return serve(port); });
    if (!result) {
        std::fprintf(stderr, "%s\n", result.error().c_str());
        return 1;
    }
    return 0;
}
