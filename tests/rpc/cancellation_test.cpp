// Server calls cancelled while their handler is itself a client: every way a call ends (deadline,
// reset, lost connection) meets a handler inside a client call at every phase of that call, and
// nothing the cancellation touches may outlive its operation.

#include "echo_service.hpp"
#include "rpc/server.hpp"
#include "rpc/unary.hpp"
#include "test_support.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

namespace zuv::rpc {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using testing::Runtime;

tcp::endpoint loopback(unsigned short port) { return {asio::ip::address_v6::loopback(), port}; }

constexpr const char* kRelayPath = "/zuv.test.Relay/Relay";

// A server whose one method calls `peer` again and again until the call is cancelled: with a peer
// that refuses connections, each of those calls makes the channel start a connection attempt and
// wait for it, so a cancellation lands on every phase of acquiring a connection.
class Relay : public ::testing::Test {
protected:
    Server start(Channel peer) {
        auto handler = [peer, started = started](std::string) -> awaitable<RawReply> {
            ++*started;
            for (int i = 0; i < 100000; ++i) {
                auto reply = co_await peer.unary(testing::kEchoPath, "");
                if (!reply && reply.error().code == Code::Cancelled) co_return reply;
            }
            co_return std::unexpected(Status(Code::Internal, "never cancelled"));
        };
        auto server = Server::start(rt.executor(), loopback(0), MethodTable{{kRelayPath, raw_unary(handler)}});
        if (!server) throw std::runtime_error(server.error().display());
        return std::move(*server);
    }

    Runtime rt;
    std::shared_ptr<std::atomic<int>> started = std::make_shared<std::atomic<int>>(0);
};

// The client's deadline (a reset from the client and the server's own deadline, whichever comes
// first) ends calls whose handler is waiting for a connection attempt; the attempt and the
// cancellation race on the runtime's two threads. Before each cancellation was confined to its
// own operation, AddressSanitizer reported a use after free here within a few hundred trials.
TEST_F(Relay, DeadlinesMeetHandlersAcquiringAConnection) {
    auto server = start(Channel::lazy(rt.executor(), loopback(testing::free_port())));
    // The statuses of three calls ended by deadlines of 1 to 3 ms.
    auto batch = [](Channel client, int trial) -> awaitable<std::vector<std::string>> {
        using namespace asio::experimental::awaitable_operators;
        auto one = [&](int ms) { return client.unary(kRelayPath, "", CallOptions{.timeout = std::chrono::milliseconds(ms)}); };
        auto [a, b, c] = co_await (one(1 + trial % 3) && one(2) && one(3));
        std::vector<std::string> out;
        for (const auto* r : {&a, &b, &c}) out.push_back(*r ? std::string("a reply") : r->error().display());
        co_return out;
    };
    const std::string expired = Status(Code::DeadlineExceeded, "Timeout expired").display();
    std::optional<Channel> client;
    for (int trial = 0; trial < 600; ++trial) {
        // A new connection now and then: the server ends one that resets streams faster than
        // about a thousand in a burst, as a defence against rapid resets.
        if (trial % 100 == 0) client = Channel::lazy(rt.executor(), server.local_endpoint());
        ASSERT_EQ(rt.run(batch(*client, trial)), std::vector<std::string>(3, expired)) << "trial " << trial;
    }
    EXPECT_GT(started->load(), 0);
}

// The same with the client resetting its call and closing its connection under the handlers.
TEST_F(Relay, ResetsAndClosedConnectionsMeetHandlersAcquiringAConnection) {
    auto server = start(Channel::lazy(rt.executor(), loopback(testing::free_port())));
    auto trial = [](tcp::endpoint at, int n) -> awaitable<bool> {
        using namespace asio::experimental::awaitable_operators;
        // A channel of its own per trial: its connection closes when the trial ends.
        auto client = co_await Channel::connect(co_await asio::this_coro::executor, at);
        if (!client) co_return false;
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::microseconds(500 * (1 + n % 5)));
        auto outcome = co_await (client->unary(kRelayPath, "") || timer.async_wait(asio::use_awaitable));
        co_return outcome.index() == 1;
    };
    for (int i = 0; i < 600; ++i) {
        ASSERT_TRUE(rt.run(trial(server.local_endpoint(), i))) << "trial " << i;
    }
    EXPECT_GT(started->load(), 0);
}

}  // namespace
}  // namespace zuv::rpc
