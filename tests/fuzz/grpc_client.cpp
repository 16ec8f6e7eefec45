// Bytes from a gRPC server as the answer to a client connection: the real client connection
// (session, reply headers and trailers, reply frames within the reply limit, resets, GOAWAY,
// deadlines) with three calls in flight on streams 1, 3 and 5: one plain, one whose reply limit is
// 16 bytes, one with a 2 ms deadline. The server end sends the input at once, then ends its side;
// every call must have its outcome once the connection is gone.
//
// Runs by hand with the other socket harness (scripts/fuzz grpc_client -t SECONDS): the deadline
// makes a run depend on timing.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/in_process.hpp"
#include "rpc/client_connection.hpp"

namespace {

namespace asio = boost::asio;
using zuv::rpc::CallOptions;
using zuv::rpc::detail::ClientCall;

constexpr int kMaxReads = 10000;

// Sends the input, ends its side, and reads what the client sends until the client closes.
asio::awaitable<void> server(asio::local::stream_protocol::socket& socket, std::string input) {
    (void)co_await asio::async_write(socket, asio::buffer(input), asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ignored;
    socket.shutdown(asio::socket_base::shutdown_send, ignored);
    char chunk[16384];
    for (int i = 0; i < kMaxReads; ++i) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        if (ec) break;
    }
    socket.close(ignored);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    asio::io_context io(1);
    std::vector<std::shared_ptr<ClientCall>> calls;
    {
        auto pair = zuv::fuzz::socket_pair(asio::make_strand(io), asio::make_strand(io));
        auto conn = std::make_shared<zuv::rpc::detail::ClientConnection>(std::move(pair.near),
                                                                         zuv::rpc::ChannelSettings{}, "fuzz");
        conn->begin();
        const CallOptions options[] = {{}, {.max_reply_size = 16}, {.timeout = std::chrono::milliseconds(2)}};
        for (const auto& o : options) {
            std::string framed;
            zuv::rpc::append_frame(framed, "\x0a\x03req");
            calls.push_back(std::make_shared<ClientCall>(io.get_executor(), "/fuzz.Test/Call", std::move(framed), o));
            conn->submit(calls.back());
        }
        auto far = std::make_shared<asio::local::stream_protocol::socket>(std::move(pair.far));
        asio::co_spawn(far->get_executor(), server(*far, std::string(reinterpret_cast<const char*>(data), size)),
                       [far](const std::exception_ptr&) {});
    }
    zuv::fuzz::run_to_completion(io, std::chrono::seconds(10));
    // Every call has its outcome: a reply, a status, or the lost connection's transport error.
    for (const auto& c : calls) {
        if (!c->finished) std::abort();
        // ZUV_FUZZ_SHOW=1 shows each call's outcome, when looking into an input.
        if (std::getenv("ZUV_FUZZ_SHOW") != nullptr) {
            std::fprintf(stderr, "%s\n", c->outcome ? ("reply of " + std::to_string(c->outcome->size()) + " bytes").c_str()
                                                     : c->outcome.error().display().c_str());
        }
    }
    return 0;
}
