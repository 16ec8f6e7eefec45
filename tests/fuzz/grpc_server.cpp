// Bytes from a gRPC client, after the HTTP/2 preface, as one connection's input to the gRPC
// server: the real server connection (session, request frames, deadlines, resets, answers), with
// handlers that wait so that resets, deadlines and the lost connection meet running calls. One
// handler is itself a client of a peer that refuses connections (zuv::fuzz::refusing_endpoint),
// so cancellations also reach a call that is acquiring a connection. The client end sends the input
// and closes once the server has been quiet for a few milliseconds.
//
// The handlers wait on timers, so what a run finds can depend on timing: this harness runs by
// hand (scripts/fuzz grpc_server -t SECONDS), and what it finds becomes a deterministic test.
// One thread runs everything: clang 16 keeps a thread-local's address across a coroutine's
// suspension, so a coroutine resumed on another thread reads the first thread's Asio call stack
// (a false stack-use-after-return). The races between threads have their own tests, built by g++
// (tests/rpc/cancellation_test.cpp).
//
// Methods, by path: /fuzz.Test/Echo answers the request; /fuzz.Test/Wait waits (request's first
// byte % 8) ms, then answers the request, or, when its second byte is odd, a status whose message
// is the request; /fuzz.Test/Relay calls the refusing peer up to three times.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/in_process.hpp"
#include "rpc/channel.hpp"
#include "rpc/server_connection.hpp"

namespace {

namespace asio = boost::asio;
using zuv::rpc::Code;
using zuv::rpc::RawReply;
using zuv::rpc::Status;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr auto kQuiet = std::chrono::milliseconds(5);
constexpr int kMaxReads = 10000;

zuv::rpc::MethodTable methods(const asio::any_io_executor& io) {
    const auto refusing = zuv::rpc::Channel::lazy(io, zuv::fuzz::refusing_endpoint());
    return zuv::rpc::MethodTable{
        {"/fuzz.Test/Echo", zuv::rpc::raw_unary([](std::string request) -> asio::awaitable<RawReply> { co_return request; })},
        {"/fuzz.Test/Wait", zuv::rpc::raw_unary([](std::string request) -> asio::awaitable<RawReply> {
             const auto ms = request.empty() ? 0 : static_cast<unsigned char>(request[0]) % 8;
             asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
             auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
             if (ec) co_return std::unexpected(Status(Code::Cancelled, "cancelled"));
             if (request.size() > 1 && (static_cast<unsigned char>(request[1]) & 1)) {
                 co_return std::unexpected(Status(Code::InvalidArgument, request));
             }
             co_return request;
         })},
        {"/fuzz.Test/Relay", zuv::rpc::raw_unary([refusing](std::string request) -> asio::awaitable<RawReply> {
             RawReply reply = std::unexpected(Status(Code::Unknown, "no call"));
             for (int i = 0; i < 3; ++i) {
                 reply = co_await refusing.unary("/fuzz.Test/Echo", request);
                 if (!reply && reply.error().code == Code::Cancelled) break;
             }
             co_return reply;
         })},
    };
}

// Sends the preface and the input, reads whatever the server answers, and closes once the server
// has been quiet for kQuiet: the lost connection cancels what still runs.
asio::awaitable<void> client(asio::local::stream_protocol::socket& socket, std::string bytes, std::size_t& answered) {
    using namespace asio::experimental::awaitable_operators;
    (void)co_await asio::async_write(socket, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    asio::steady_timer quiet(co_await asio::this_coro::executor);
    char chunk[16384];
    for (int i = 0; i < kMaxReads; ++i) {
        quiet.expires_after(kQuiet);
        auto outcome = co_await (socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable)) ||
                                 quiet.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (outcome.index() == 1) break;
        const auto [ec, n] = std::get<0>(outcome);
        answered += n;
        if (ec) break;
    }
    boost::system::error_code ignored;
    socket.close(ignored);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string bytes(kPreface);
    bytes.append(reinterpret_cast<const char*>(data), size);
    asio::io_context io(1);
    std::size_t answered = 0;
    {
        auto pair = zuv::fuzz::socket_pair(asio::make_strand(io), asio::make_strand(io));
        auto conn = std::make_shared<zuv::rpc::detail::ServerConnection>(
            std::move(pair.near), std::make_shared<const zuv::rpc::MethodTable>(methods(io.get_executor())),
            io.get_executor());
        conn->begin();
        auto far = std::make_shared<asio::local::stream_protocol::socket>(std::move(pair.far));
        asio::co_spawn(far->get_executor(), client(*far, std::move(bytes), answered), [far](const std::exception_ptr&) {});
    }
    zuv::fuzz::run_to_completion(io, std::chrono::seconds(10));
    // ZUV_FUZZ_SHOW=1 shows how much the server answered, when looking into an input.
    if (std::getenv("ZUV_FUZZ_SHOW") != nullptr) std::fprintf(stderr, "%zu bytes answered\n", answered);
    return 0;
}
