// The client channel against our own server, against grpcio's server and against a scripted
// HTTP/2 peer that sends what no sound server sends.

#include "echo_service.hpp"
#include "rpc/server.hpp"
#include "rpc/unary.hpp"
#include "support/eventually.hpp"
#include "test_support.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>

namespace zuv::rpc {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using testing::EchoCounters;
using testing::Runtime;
using zuv::test::EchoReply;
using zuv::test::EchoRequest;

// Every endpoint here is on the IPv6 loopback address; port 0 lets the kernel pick a free port
// when binding.
tcp::endpoint loopback(unsigned short port) { return {asio::ip::address_v6::loopback(), port}; }

EchoRequest text_request(std::string text) {
    EchoRequest req;
    req.set_text(std::move(text));
    return req;
}

// Typed unary call on the echo method. The channel is taken by value, so callers may pass a copy,
// and options default to a default-constructed CallOptions.
awaitable<std::expected<EchoReply, Status>> echo(Channel ch, EchoRequest req, CallOptions options = {}) {
    co_return co_await call<EchoReply>(ch, testing::kEchoPath, req, options);
}

class OwnServer : public ::testing::Test {
protected:
    // Starts the echo server on the given port, 0 letting the kernel choose, with handlers wired
    // to the fixture's shared counters. A failed start throws, so the test stops with the error's
    // text.
    Server start(unsigned short port = 0) {
        auto server = Server::start(rt.executor(), loopback(port), testing::echo_methods(counters));
        if (!server) throw std::runtime_error(server.error().display());
        return std::move(*server);
    }
    // Waits, bounded, until the counter reaches `value`.
    static bool reaches(const std::atomic<int>& counter, int value) {
        return test_support::eventually([&] { return counter.load() >= value; });
    }
    // Every handler that the calls made so far on `ch` started has ended, finished or cancelled:
    // none is left running. Whether a given-up call's handler started at all depends on how far
    // the server had come, so it is asked once that is settled: a call's reset goes out before any
    // later call's request on the connection and the server takes them in that order, so once a
    // later call is answered, a handler that has not started never will.
    void no_handler_left_running(const Channel& ch) {
        const auto later = rt.run(echo(ch, text_request("later")));
        ASSERT_TRUE(later) << later.error().display();
        // The later call's handler both started and finished, so it is taken off both sides.
        // Example: one timed-out call whose handler started gives started = 2 - 1 = 1. Once
        // cancelled reaches 1 and finished reaches 1, ended is 1 + 1 - 1 = 1.
        const int started = counters->started.load() - 1;  // the later call's handler has finished
        const auto ended = [&] { return counters->cancelled.load() + counters->finished.load() - 1; };
        // Waiting first lets a cancellation still under way be counted. The equality that follows
        // rules out a handler counted twice or counted beyond those that started.
        EXPECT_TRUE(test_support::eventually([&] { return ended() >= started; }));
        EXPECT_EQ(ended(), started);
    }

    Runtime rt;
    // Shared with the method table's handlers, each of which captures its own copy of the pointer.
    std::shared_ptr<EchoCounters> counters = std::make_shared<EchoCounters>();
};

TEST_F(OwnServer, EagerChannelCallsAndSharesOneConnection) {
    auto server = start();
    // An eager connect reports a failed connection here, as an error, rather than on the first
    // call.
    auto ch = rt.run(Channel::connect(rt.executor(), server.local_endpoint()));
    ASSERT_TRUE(ch);
    // Non-ASCII text checks that the text field comes back byte for byte.
    auto reply = rt.run(echo(*ch, text_request("привет")));
    ASSERT_TRUE(reply) << reply.error().display();
    EXPECT_EQ(reply->text(), "привет");

    // Many calls at once over the one connection, copies of the channel included.
    auto many = [](Channel ch) -> awaitable<int> {
        using namespace asio::experimental::awaitable_operators;
        int ok = 0;
        for (int round = 0; round < 4; ++round) {
            // `&&` runs both calls at once and waits for both. The second call goes through a
            // fresh copy of the channel.
            auto [a, b] = co_await (echo(ch, text_request("a")) && echo(Channel(ch), text_request("b")));
            // Each round adds at most 2, one for each reply whose text matches what was sent.
            ok += (a && a->text() == "a") + (b && b->text() == "b");
        }
        co_return ok;
    };
    std::vector<std::future<int>> futures;
    // Sixteen coroutines run on the runtime's executor at the same time, and each one's count is
    // collected through a future.
    for (int i = 0; i < 16; ++i) futures.push_back(asio::co_spawn(rt.executor(), many(*ch), asio::use_future));
    int total = 0;
    for (auto& f : futures) total += f.get();
    // 16 coroutines × 4 rounds × 2 calls = 128 matching replies, so a single failed call anywhere
    // shows up.
    EXPECT_EQ(total, 16 * 8);
}

TEST_F(OwnServer, StatusPassesThroughUnchanged) {
    auto server = start();
    // A lazy channel is returned with no result to check; connection errors only surface on calls,
    // as the tests below show.
    auto ch = Channel::lazy(rt.executor(), server.local_endpoint());
    EchoRequest req;
    // Status code 7 is gRPC's PermissionDenied. The echo handler casts the code straight to Code
    // and returns the message as given, non-ASCII included.
    req.set_status_code(7);
    req.set_status_message("gpio disabled for current drone: «у»");
    auto reply = rt.run(echo(ch, req));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().code, Code::PermissionDenied);
    EXPECT_EQ(reply.error().message, "gpio disabled for current drone: «у»");
}

TEST_F(OwnServer, UnknownMethodIsUnimplementedWithoutMessage) {
    auto server = start();
    auto ch = Channel::lazy(rt.executor(), server.local_endpoint());
    // A path the method table lacks: the server answers Unimplemented with an empty message.
    auto reply = rt.run(call<EchoReply>(ch, "/zuv.test.EchoService/Missing", text_request("x")));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), Status(Code::Unimplemented, ""));
}

TEST_F(OwnServer, EagerConnectRefusedIsTransportError) {
    // The port is expected to have no listener, so the eager connect is refused. It is reported as
    // a transport error whose source carries the operating system's text.
    auto ch = rt.run(Channel::connect(rt.executor(), loopback(testing::free_port())));
    ASSERT_FALSE(ch);
    EXPECT_EQ(ch.error().display(), "transport error");
    ASSERT_NE(ch.error().source(), nullptr);
    EXPECT_EQ(ch.error().source()->display(), "Connection refused");
}

TEST_F(OwnServer, LazyChannelWorksOnceThePeerStartsAndAfterItRestarts) {
    const auto port = testing::free_port();
    auto ch = Channel::lazy(rt.executor(), loopback(port));
    // Before any server exists, the lazy channel's call fails. Its display shows the Unavailable
    // code's text, the transport-error message and the refused connection as the source.
    auto down = rt.run(echo(ch, text_request("early")));
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().display(),
              "code: 'The service is currently unavailable', message: \"transport error\", source: Connection refused");

    {
        // Same port, so the channel made before the server existed reaches it with no new channel.
        auto server = start(port);
        auto up = rt.run(echo(ch, text_request("up")));
        ASSERT_TRUE(up) << up.error().display();
        EXPECT_EQ(up->text(), "up");
    }  // the peer goes away

    // Once the server is destroyed, the call fails as Unavailable instead of waiting.
    auto gone = rt.run(echo(ch, text_request("gone")));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code, Code::Unavailable);

    // A second server on the same port: the channel has to connect afresh to reach it.
    auto server = start(port);
    auto again = rt.run(echo(ch, text_request("again")));
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(again->text(), "again");
}

TEST_F(OwnServer, EagerChannelReconnectsAfterThePeerRestarts) {
    const auto port = testing::free_port();
    // Held by pointer, so the server can be destroyed and replaced while the port stays the same.
    auto server = std::make_unique<Server>(start(port));
    auto ch = rt.run(Channel::connect(rt.executor(), loopback(port)));
    ASSERT_TRUE(ch);
    server.reset();
    // The broken connection fails at most the calls that were on it; a new server is reached.
    server = std::make_unique<Server>(start(port));
    // Seeded with an error so the loop runs at least once; a failed attempt is retried, with at
    // most three attempts in all.
    std::expected<EchoReply, Status> reply = std::unexpected(Status());
    for (int i = 0; i < 3 && !reply; ++i) reply = rt.run(echo(*ch, text_request("back")));
    ASSERT_TRUE(reply) << reply.error().display();
    EXPECT_EQ(reply->text(), "back");
}

TEST_F(OwnServer, ReplyLimitBoundaries) {
    auto server = start();
    auto ch = Channel::lazy(rt.executor(), server.local_endpoint());
    EchoRequest req;
    req.set_reply_size(4194304 - 5);  // key, 4-byte length, bytes: exactly the limit
    auto at_limit = rt.run(echo(ch, req));
    ASSERT_TRUE(at_limit) << at_limit.error().display();
    EXPECT_EQ(at_limit->payload().size(), 4194304u - 5);

    // One byte more: 4194304 - 4 payload bytes plus the 5 bytes of key and length give the 4194305
    // that the refusal reports.
    req.set_reply_size(4194304 - 4);
    auto over = rt.run(echo(ch, req));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), Status(Code::OutOfRange, "Error, decoded message length too large: found 4194305 bytes, "
                                                     "the limit is: 4194304 bytes"));
    // A call's own smaller limit is the one its refusal names.
    req.set_reply_size(100);
    // 100 payload bytes, plus a one-byte key and a one-byte length, make the 102 in the message,
    // checked against the call's own limit of 64.
    auto over_own = rt.run(echo(ch, req, CallOptions{.max_reply_size = 64}));
    ASSERT_FALSE(over_own);
    EXPECT_EQ(over_own.error(), Status(Code::OutOfRange, "Error, decoded message length too large: found 102 bytes, "
                                                         "the limit is: 64 bytes"));
    // The channel goes on serving after a refused reply.
    auto after = rt.run(echo(ch, text_request("after")));
    ASSERT_TRUE(after) << after.error().display();
}

TEST_F(OwnServer, DeadlineEndsTheCallAndLeavesNoHandlerRunning) {
    auto server = start();
    auto ch = Channel::lazy(rt.executor(), server.local_endpoint());
    EchoRequest req;
    // A 60 s handler delay against a 100 ms timeout, so only the deadline can end the call.
    req.set_delay_ms(60000);
    auto reply = rt.run(echo(ch, req, CallOptions{.timeout = std::chrono::milliseconds(100)}));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().code, Code::DeadlineExceeded);
    // Settles the count of handlers that started and ended before finished is checked.
    no_handler_left_running(ch);
    EXPECT_EQ(counters->finished.load(), 1);  // the later call's
}

TEST_F(OwnServer, AnAbandonedCallLeavesItsNeighboursAlone) {
    auto server = start();
    auto ch = Channel::lazy(rt.executor(), server.local_endpoint());
    auto both = [](Channel ch) -> awaitable<std::pair<Code, std::string>> {
        using namespace asio::experimental::awaitable_operators;
        EchoRequest slow;
        slow.set_delay_ms(60000);
        EchoRequest quick = text_request("quick");
        quick.set_delay_ms(200);
        // Both calls share the connection. The slow call's 50 ms deadline fires while the quick
        // call, delayed 200 ms, is still in flight, and the quick call must still succeed.
        auto [a, b] = co_await (echo(ch, slow, CallOptions{.timeout = std::chrono::milliseconds(50)}) && echo(ch, quick));
        // Pairs the first call's code with the second call's text, or with its error display so a
        // failure is readable in the assertion.
        co_return std::pair{a ? Code::Ok : a.error().code, b ? b->text() : b.error().display()};
    };
    EXPECT_EQ(rt.run(both(ch)), std::pair(Code::DeadlineExceeded, std::string("quick")));
    no_handler_left_running(ch);
    EXPECT_EQ(counters->finished.load(), 2);  // the quick call's and the later call's
}

// The caller gives up once the handler runs, so the reset always finds a handler to cancel.
TEST_F(OwnServer, CancelledCallerResetsTheStream) {
    auto server = start();
    auto ch = Channel::lazy(rt.executor(), server.local_endpoint());
    auto race = [](Channel ch, std::shared_ptr<EchoCounters> counters) -> awaitable<bool> {
        using namespace asio::experimental::awaitable_operators;
        EchoRequest req;
        req.set_delay_ms(60000);
        auto handler_runs = [](std::shared_ptr<EchoCounters> counters) -> awaitable<void> {
            asio::steady_timer look(co_await asio::this_coro::executor);
            // Polls every millisecond, at most 30000 times, until the server's handler has
            // started.
            for (int i = 0; i < 30000 && counters->started.load() == 0; ++i) {
                look.expires_after(std::chrono::milliseconds(1));
                co_await look.async_wait(asio::use_awaitable);
            }
        };
        // `||` completes with whichever branch ends first and cancels the other. Index 1 means the
        // poll won and the pending call was cancelled on the caller's side.
        auto result = co_await (echo(ch, req) || handler_runs(counters));
        co_return result.index() == 1;
    };
    EXPECT_TRUE(rt.run(race(ch, counters), std::chrono::seconds(60)));
    // One handler started, it is eventually counted as cancelled, and none finished: the caller's
    // cancellation reached the server and cut short the 60 s wait.
    EXPECT_EQ(counters->started.load(), 1);
    EXPECT_TRUE(reaches(counters->cancelled, 1));
    EXPECT_EQ(counters->finished.load(), 0);
}

TEST_F(OwnServer, QueuedCallLimitRefusesAsNotReady) {
    const auto port = testing::free_port();
    // With max_queued_calls set to 0 and no listener on the port, the lazy channel's call has no
    // connection to use and cannot be queued.
    auto ch = Channel::lazy(rt.executor(), loopback(port), ChannelSettings{.max_queued_calls = 0});
    auto reply = rt.run(echo(ch, text_request("x")));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().code, Code::Unknown);
    // The refusal is Unknown with a message that starts with "Service was not ready: "; the rest
    // of the message is not checked.
    EXPECT_TRUE(reply.error().message.starts_with("Service was not ready: ")) << reply.error().message;
    // A connected channel has nothing queued and takes the call.
    auto server = start(port);
    auto eager = rt.run(Channel::connect(rt.executor(), loopback(port), ChannelSettings{.max_queued_calls = 0}));
    ASSERT_TRUE(eager);
    EXPECT_TRUE(rt.run(echo(*eager, text_request("y"))));
}

// A peer that accepts every connection and closes it at once, counting each before it closes it.
class DroppingPeer {
public:
    // The accept loop runs as a coroutine that holds its own reference to the state, so the
    // acceptor lives until the loop ends, even after this object is gone.
    explicit DroppingPeer(Runtime& rt) : state_(std::make_shared<State>(rt.executor())) {
        rt.spawn([](std::shared_ptr<State> st) -> awaitable<void> {
            // Bounded at 100000 accepts. An accept error, such as the one caused when the
            // destructor closes the acceptor, ends the loop.
            for (int i = 0; i < 100000; ++i) {
                auto [ec, socket] = co_await st->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
                if (ec) co_return;
                st->accepted.fetch_add(1);
                boost::system::error_code ignored;
                socket.close(ignored);
            }
        }(state_));
    }
    ~DroppingPeer() {
        // The close is dispatched to the acceptor's strand, so it never runs alongside the accept
        // loop on another thread. The lambda's copy of the state keeps the acceptor alive until
        // then.
        asio::dispatch(state_->acceptor.get_executor(), [st = state_] {
            boost::system::error_code ignored;
            st->acceptor.close(ignored);
        });
    }
    // Reads the port the kernel chose for the bind to port 0.
    [[nodiscard]] tcp::endpoint endpoint() const { return state_->acceptor.local_endpoint(); }
    [[nodiscard]] std::size_t accepted() const { return state_->accepted.load(); }

private:
    struct State {
        // The acceptor gets a strand of its own, which serialises the accept loop and the close.
        explicit State(asio::any_io_executor ex) : acceptor(asio::make_strand(ex), loopback(0)) {}
        tcp::acceptor acceptor;
        std::atomic<std::size_t> accepted{0};
    };
    std::shared_ptr<State> state_;
};

// One decision per call: a connection that closes while a call acquires it fails that call, and
// never makes it start a second attempt of its own.
TEST_F(OwnServer, EachCallMakesAtMostOneConnectionAttempt) {
    DroppingPeer peer(rt);
    auto ch = Channel::lazy(rt.executor(), peer.endpoint());
    // Each of the 2000 calls must add exactly one accepted connection. A call that made a second
    // attempt would show up as a count running ahead of the call number.
    constexpr std::size_t kCalls = 2000;
    for (std::size_t i = 1; i <= kCalls; ++i) {
        // The raw unary form with an empty request body; the peer closes each connection without
        // reading anything.
        auto reply = rt.run(ch.unary(testing::kEchoPath, ""));
        ASSERT_FALSE(reply);
        ASSERT_EQ(reply.error().code, Code::Unavailable) << reply.error().display();
        ASSERT_EQ(reply.error().message, "transport error");
        // The peer counts a connection before it closes it, and a call fails only once its
        // connection is closed: every connection of the calls so far is counted, in whatever
        // order the kernel handed them over, and nothing else is.
        ASSERT_EQ(peer.accepted(), i) << "call " << i;
    }
}

TEST_F(OwnServer, BindFailureIsTransportError) {
    auto first = start();
    // Binds the endpoint the first server already holds, so the operating system refuses it.
    auto second = Server::start(rt.executor(), first.local_endpoint(), testing::echo_methods(counters));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().display(), "transport error");
    ASSERT_NE(second.error().source(), nullptr);
    EXPECT_EQ(second.error().source()->display(), "Address already in use");
}

TEST_F(OwnServer, KeepAlivePingsKeepTheConnection) {
    auto server = start();
    // Pings every 20 ms, whether idle or not, with a 30 s timeout for each ping; TCP keepalive is
    // set as well.
    ChannelSettings settings{.tcp_keepalive = std::chrono::seconds(15),
                             .keepalive_interval = std::chrono::milliseconds(20),
                             .keepalive_timeout = std::chrono::seconds(30),
                             .keepalive_while_idle = true};
    auto ch = rt.run(Channel::connect(rt.executor(), server.local_endpoint(), settings));
    ASSERT_TRUE(ch);
    EchoRequest req;
    req.set_delay_ms(300);  // several pings during the call
    // A 300 ms call spans about fifteen 20 ms intervals, and the connection must stay up through
    // all of them.
    auto reply = rt.run(echo(*ch, req));
    EXPECT_TRUE(reply) << reply.error().display();
}

TEST_F(OwnServer, StoppedServerCancelsRunningHandlers) {
    auto server = start();
    auto ch = Channel::lazy(rt.executor(), server.local_endpoint());
    EchoRequest req;
    req.set_delay_ms(60000);
    // Spawned rather than run, so the test can stop the server while the call is still pending.
    auto pending = asio::co_spawn(rt.executor(), echo(ch, req), asio::use_future);
    // The server is stopped only after the handler has started, so there is a running handler to
    // cancel.
    ASSERT_TRUE(reaches(counters->started, 1));
    server.stop();
    // A bounded wait, so a call that never ends fails the test instead of blocking it.
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto reply = pending.get();
    ASSERT_FALSE(reply);
    // The client sees Unavailable, and the server side counts its handler as cancelled.
    EXPECT_EQ(reply.error().code, Code::Unavailable);
    EXPECT_TRUE(reaches(counters->cancelled, 1));
}

// Our client against grpcio's server.
class GrpcioServer : public ::testing::Test {
protected:
    Runtime rt;
    // Starts a Python peer that runs grpcio's server. The channel below reads its port, which
    // works only because this member is declared, and so initialised, first.
    testing::PeerProcess peer = testing::python_peer("grpcio_peer.py");
    Channel ch = Channel::lazy(rt.executor(), loopback(peer.port()));
};

TEST_F(GrpcioServer, Echo) {
    EchoRequest req = text_request("дрон");
    // A 100000-byte payload that must come back byte for byte, together with the non-ASCII text.
    req.set_payload(std::string(100000, 'p'));
    auto reply = rt.run(echo(ch, req));
    ASSERT_TRUE(reply) << reply.error().display();
    EXPECT_EQ(reply->text(), "дрон");
    EXPECT_EQ(reply->payload(), req.payload());
}

TEST_F(GrpcioServer, StatusWithEncodedMessage) {
    EchoRequest req;
    // Code 14 is gRPC's Unavailable. The message's non-ASCII text, percent sign and quotes must
    // survive the peer's encoding of the status message and our decoding of it.
    req.set_status_code(14);
    req.set_status_message("nav упал: 100% \"down\"");
    auto reply = rt.run(echo(ch, req));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().code, Code::Unavailable);
    EXPECT_EQ(reply.error().message, "nav упал: 100% \"down\"");
}

TEST_F(GrpcioServer, UnknownMethod) {
    auto reply = rt.run(call<EchoReply>(ch, "/zuv.test.EchoService/Nope", text_request("x")));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().code, Code::Unimplemented);
}

TEST_F(GrpcioServer, LargeReply) {
    EchoRequest req;
    // 3 MiB, below the 4194304-byte limit that applies when a call sets no limit of its own.
    req.set_reply_size(3 * 1024 * 1024);
    auto reply = rt.run(echo(ch, req));
    ASSERT_TRUE(reply) << reply.error().display();
    EXPECT_EQ(reply->payload().size(), 3u * 1024 * 1024);
}

// Our client against replies that only a scripted peer sends.
class ScriptedPeer : public ::testing::Test {
protected:
    // Calls the named scripted method with a fixed raw request body and returns either the raw
    // reply bytes or the status.
    std::expected<std::string, Status> raw(std::string method) {
        return rt.run(ch.unary("/test.Scripted/" + method, "\x0a\x01q"));
    }
    Runtime rt;
    testing::PeerProcess peer = testing::python_peer("scripted_peer.py");
    Channel ch = Channel::lazy(rt.executor(), loopback(peer.port()));
};

TEST_F(ScriptedPeer, RepliesAndFailures) {
    // Each method name selects a scripted answer. Successes list the expected raw reply bytes, and
    // failures list the status the channel must produce; for TwoReplies, only the first of the two
    // reply messages is expected back.
    const std::pair<const char*, std::expected<std::string, Status>> cases[] = {
        {"Reply", std::string("\x0a\x02ok")},
        {"TwoReplies", std::string("\x0a\x05" "first")},
        {"Missing", std::unexpected(Status(Code::Internal, "Missing response message."))},
        {"MissingTrailersOnly", std::unexpected(Status(Code::Internal, "Missing response message."))},
        {"Compressed", std::unexpected([] {
             // The Compressed case also carries grpc-accept-encoding metadata naming identity
             // only.
             Status s(Code::Unimplemented, "Content is compressed with `gzip` which isn't supported");
             s.metadata.emplace_back("grpc-accept-encoding", "identity");
             return s;
         }())},
        {"Flag1", std::unexpected(Status(Code::Internal, "protocol error: received message with compressed-flag but no "
                                                         "grpc-encoding was specified"))},
        {"Flag2", std::unexpected(Status(Code::Internal, "protocol error: received message with invalid compression flag: "
                                                         "2 (valid flags are 0 and 1) while receiving response with "
                                                         "status: 200 OK"))},
        {"TooLarge", std::unexpected(Status(Code::OutOfRange, "Error, decoded message length too large: found 4194305 "
                                                              "bytes, the limit is: 4194304 bytes"))},
        {"Partial", std::unexpected(Status(Code::Internal, "Unexpected EOF decoding stream."))},
        {"Status", std::unexpected(Status(Code::Unavailable, "у down"))},
        {"StatusInTrailers", std::unexpected(Status(Code::NotFound, "not here"))},
        {"Http503", std::unexpected(Status(Code::Unavailable, "HTTP status code 503"))},
    };
    // The cases run in order on one channel, so each case runs on whatever the previous case left
    // behind.
    for (const auto& [method, expected] : cases) {
        auto got = raw(method);
        // A success is compared whole, so a case that expects a failure fails here. A failure is
        // compared by code and message only.
        if (got) {
            EXPECT_EQ(got, expected) << method;
        } else {
            ASSERT_FALSE(expected) << method << ": " << got.error().display();
            EXPECT_EQ(got.error().code, expected.error().code) << method;
            EXPECT_EQ(got.error().message, expected.error().message) << method;
        }
    }
}

TEST_F(ScriptedPeer, TypedCallDecodesTheReply) {
    // The typed call decodes the same Reply bytes into an EchoReply.
    auto reply = rt.run(call<EchoReply>(ch, "/test.Scripted/Reply", text_request("q")));
    ASSERT_TRUE(reply) << reply.error().display();
    EXPECT_EQ(reply->text(), "ok");

    // BadReply's bytes reach the protobuf decoder, which rejects the text field as not UTF-8. That
    // decode error comes back as Internal.
    auto bad = rt.run(call<EchoReply>(ch, "/test.Scripted/BadReply", text_request("q")));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), Status(Code::Internal, "failed to decode Protobuf message: EchoReply.text: invalid string "
                                                  "value: data is not UTF-8 encoded"));
}

}  // namespace
}  // namespace zuv::rpc
