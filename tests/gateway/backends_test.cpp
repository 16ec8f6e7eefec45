// The gateway's backends: connection attempts with their pauses and warnings, the lazy fallback,
// backends that go away and come back, calls cancelled by clients that leave, and the reply size
// limit.

#include "gateway/routers/mod.hpp"
#include "gateway/serve.hpp"
#include "gateway/support.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zuv::gateway::test {
namespace {

namespace asio = boost::asio;
using test_support::count_of;
using test_support::LogCapture;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

TEST(ConnectWithRetry, EachFailedAttemptIsLoggedAndPausedThenLazy) {
    struct Case {
        std::uint8_t attempts;
        milliseconds at_least;
    };
    const Case cases[] = {{3, milliseconds(1500)}, {1, milliseconds(500)}, {0, milliseconds(0)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.attempts));
        test_support::Runtime rt;
        LogCapture log;
        const auto start = Clock::now();
        auto channel = rt.run(routers::connect_with_retry(nowhere(), c.attempts));
        const auto took = Clock::now() - start;
        rt.stop();
        const std::string lines = log.take();
        EXPECT_GE(took, c.at_least);  // the pause follows the last attempt too
        for (unsigned k = 1; k <= c.attempts; ++k) {
            EXPECT_EQ(count_of(lines, "Попытка " + std::to_string(k) + "/" + std::to_string(c.attempts) +
                                          " подключения к [::1]:9: transport error\n"),
                      1u)
                << lines;
        }
        EXPECT_EQ(count_of(lines, "Попытка "), c.attempts);
        EXPECT_EQ(count_of(lines, "Не удалось подключиться к [::1]:9, используем lazy-соединение\n"), 1u) << lines;
        EXPECT_EQ(channel.endpoint(), nowhere());
    }
}

TEST(ConnectWithRetry, APeerThatNeverSpeaksStillEndsTheAttempt) {
    test_support::Runtime rt;
    // Listening, never accepting: the kernel completes the handshake and nothing more happens.
    asio::ip::tcp::acceptor silent(rt.executor(), core::loopback6(0));
    LogCapture log;
    auto channel = rt.run(routers::connect_with_retry(silent.local_endpoint(), 3), std::chrono::seconds(5));
    EXPECT_EQ(channel.endpoint(), silent.local_endpoint());
    EXPECT_EQ(count_of(log.take(), "подключения"), 0u);
}

// A port whose accept queue is full: the kernel drops each SYN sent to it, so a connection attempt
// stays in SYN-SENT, resending, until the test lets it through (`admit`) or turns it away (`close`).
class HeldPort {
public:
    explicit HeldPort(asio::any_io_executor executor) : listener_(executor), queued_(executor) {
        listener_.open(asio::ip::tcp::v6());
        listener_.bind(core::loopback6(0));
        listener_.listen(0);  // one connection fills the queue
        endpoint_ = listener_.local_endpoint();
        queued_.connect(endpoint_);
    }
    [[nodiscard]] const asio::ip::tcp::endpoint& endpoint() const { return endpoint_; }
    // The queued connection is in the queue (the kernel's handshake may finish after connect returns).
    [[nodiscard]] bool full() {
        tcp_info info{};
        socklen_t size = sizeof info;
        if (::getsockopt(listener_.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return false;
        return info.tcpi_unacked == 1;  // a listener reports its accept queue's length here
    }
    // Empties the queue, so the next SYN resent to this port connects.
    void admit() { accepted_.push_back(listener_.accept()); }
    // Nothing listens any more: the next SYN resent to this port is refused.
    void close() { listener_.close(); }

private:
    asio::ip::tcp::acceptor listener_;
    asio::ip::tcp::endpoint endpoint_;
    asio::ip::tcp::socket queued_;
    std::vector<asio::ip::tcp::socket> accepted_;
};

// How many of this network namespace's sockets are connecting (SYN-SENT) to `port` on loopback.
std::size_t connecting_to(unsigned short port) {
    std::ifstream table("/proc/net/tcp6");
    const std::string remote = fmt::format("00000000000000000000000001000000:{:04X}", port);
    std::string line;
    std::getline(table, line);  // the header
    std::size_t n = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, peer, state;
        fields >> slot >> local >> peer >> state;
        if (peer == remote && state == "02") ++n;
    }
    return n;
}

TEST(ConnectClients, FourBackendsConcurrently) {
    test_support::Runtime rt;
    std::array<HeldPort, 4> ports{HeldPort(rt.executor()), HeldPort(rt.executor()), HeldPort(rt.executor()),
                                  HeldPort(rt.executor())};
    auto& [msp, nav, vis, dxl] = ports;
    for (auto& port : ports) ASSERT_TRUE(test_support::eventually([&] { return port.full(); }));
    auto addrs = core::default_service_addresses();
    addrs.msp = msp.endpoint();
    addrs.nav = nav.endpoint();
    addrs.vis = vis.endpoint();
    addrs.dxl = dxl.endpoint();
    LogCapture log;
    const auto start = Clock::now();
    auto connecting = std::async(std::launch::async, [&] {
        return rt.run(routers::connect_clients(addrs), std::chrono::seconds(150));
    });
    // All at once: every backend's first attempt is under way while none of them can end. One after
    // the other, only the first backend's would be.
    const bool all_under_way = test_support::eventually([&] {
        return std::ranges::all_of(ports, [](const HeldPort& p) { return connecting_to(p.endpoint().port()) == 1; });
    });
    EXPECT_TRUE(all_under_way);
    nav.admit();
    msp.close();
    vis.close();
    dxl.close();
    const auto clients = connecting.get();
    const auto took = Clock::now() - start;
    const std::string lines = log.take();
    // Three attempts of the slowest, each followed by its pause.
    EXPECT_GE(took, milliseconds(1500));
    const auto attempt = [](const HeldPort& p) { return "подключения к " + core::endpoint_text(p.endpoint()) + ": "; };
    EXPECT_EQ(count_of(lines, attempt(msp)), 3u) << lines;
    EXPECT_EQ(count_of(lines, "Попытка 1/1 " + attempt(vis) + "transport error"), 1u) << lines;
    EXPECT_EQ(count_of(lines, attempt(dxl)), 3u) << lines;
    EXPECT_EQ(count_of(lines, "lazy-соединение"), 3u) << lines;
    EXPECT_EQ(count_of(lines, core::endpoint_text(addrs.nav)), 0u) << lines;
    EXPECT_EQ(clients.msp.endpoint(), addrs.msp);
    EXPECT_EQ(clients.nav.endpoint(), addrs.nav);
    EXPECT_EQ(clients.vision.endpoint(), addrs.vis);
    EXPECT_EQ(clients.dxl.endpoint(), addrs.dxl);
}

TEST(Listener, ReusableAtOnceButNotTwiceAlive) {
    test_support::Runtime rt;
    auto first = bind_listener(rt.executor(), core::loopback6(0));
    ASSERT_TRUE(first);
    const auto address = first->local_endpoint();
    auto second = bind_listener(rt.executor(), address);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().display(), "Address already in use");
    // An IPv6 listener only: the same port on IPv4 loopback is not served.
    asio::ip::tcp::socket v4(rt.executor());
    boost::system::error_code ec;
    v4.connect({asio::ip::address_v4::loopback(), address.port()}, ec);
    EXPECT_TRUE(ec);
}

class BackendTest : public ::testing::Test {
protected:
    Gateway gateway;
};

TEST_F(BackendTest, ABackendDownAnswers500UntilItIsBack) {
    gateway.stop_vision();
    LogCapture log;
    for (int i = 0; i < 2; ++i) {
        const Reply r = send_once(gateway.address(), get("/zuv-api/gateway/vis/arucos"));
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.body, "");
        EXPECT_FALSE(r.has("content-type"));
    }
    const std::string lines = log.take();
    EXPECT_EQ(count_of(lines, "ERROR    gRPC: code: 'The service is currently unavailable', message: \"transport error\""), 2u)
        << lines;
    gateway.start_vision();
    EXPECT_EQ(send_once(gateway.address(), get("/zuv-api/gateway/vis/arucos")).status, 200);
}

TEST_F(BackendTest, BackendStatusesAreLoggedAndAnswered500) {
    struct Case {
        rpc::Status status;
        std::string line;
    };
    const Case cases[] = {
        {rpc::Status(rpc::Code::InvalidArgument, "bad \"value\"\n"),
         "gRPC: code: 'Client specified an invalid argument', message: \"bad \\\"value\\\"\\n\"\n"},
        {rpc::Status(rpc::Code::Unavailable, ""), "gRPC: code: 'The service is currently unavailable'\n"},
        {rpc::Status(rpc::Code::Internal, "сбой"), "gRPC: code: 'Internal error', message: \"сбой\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        standins::Script script;
        script.status = c.status;
        gateway.nav().script("CommandLand", script);
        LogCapture log;
        const Reply r = send_once(gateway.address(), post("/zuv-api/gateway/nav/cmd/land", "{}"));
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.body, "");
        const std::string lines = log.take();
        EXPECT_EQ(count_of(lines, c.line), 1u) << lines;
        EXPECT_EQ(count_of(lines, "\n"), 1u) << lines;  // one record per failed request, nothing else
    }
}

TEST_F(BackendTest, AClientThatLeavesCancelsItsCall) {
    // Bounds for clients that start slowly on a loaded machine; each wait ends at its event.
    constexpr auto kBound = std::chrono::seconds(30);
    standins::Script slow;
    slow.delay = std::chrono::seconds(60);
    gateway.vision().script("GetImage", slow);
    LogCapture log;
    {
        Client client(gateway.address());
        client.send(get("/zuv-api/gateway/vis/image"));
        ASSERT_TRUE(gateway.vision().wait_for_calls(1, kBound));
    }  // closed
    EXPECT_TRUE(gateway.vision().wait_for_cancelled(1, kBound));
    // The same over HTTP/2: the client ends while its stream waits, once the stand-in has the call.
    std::FILE* nghttp = ::popen(("timeout 60 nghttp '" + gateway.url("/zuv-api/gateway/vis/image") +
                                 "' >/dev/null 2>&1 & read go; kill $!")
                                    .c_str(),
                                "w");
    ASSERT_NE(nghttp, nullptr);
    ASSERT_TRUE(gateway.vision().wait_for_calls(2, kBound));
    std::fputs("go\n", nghttp);
    std::fflush(nghttp);
    ::pclose(nghttp);
    EXPECT_TRUE(gateway.vision().wait_for_cancelled(2, kBound));
    // And a reset of the one stream, the connection staying open (python3-h2 as the client): the
    // call is cancelled and the connection still serves.
    const std::string script =
        "import socket, h2.connection, h2.events\n"
        "s = socket.create_connection(('::1', " + std::to_string(gateway.address().port()) + "), timeout=10)\n"
        "c = h2.connection.H2Connection(); c.initiate_connection()\n"
        "c.send_headers(1, [(':method', 'GET'), (':path', '/zuv-api/gateway/vis/image'), (':scheme', 'http'),"
        " (':authority', 'localhost')], end_stream=True)\n"
        "s.sendall(c.data_to_send())\n"
        "import sys; sys.stdin.readline()\n"  // the test says when the stand-in has the call
        "c.reset_stream(1); c.send_headers(3, [(':method', 'GET'), (':path', '/zuv-api/gateway/vis/qrcodes'),"
        " (':scheme', 'http'), (':authority', 'localhost')], end_stream=True)\n"
        "s.sendall(c.data_to_send())\n"
        "while True:\n"
        "    data = s.recv(65536)\n"
        "    if not data: break\n"
        "    for e in c.receive_data(data):\n"
        "        if isinstance(e, h2.events.ResponseReceived) and e.stream_id == 3:\n"
        "            status = dict(e.headers)[b':status']\n"
        "        if isinstance(e, h2.events.StreamEnded) and e.stream_id == 3: sys.exit(0 if status == b'200' else 1)\n"
        "    s.sendall(c.data_to_send())\n";
    // A name of this process's own: two suites may run this test at once on one machine.
    const auto path = ::testing::TempDir() + "gateway_h2_reset_" + std::to_string(::getpid()) + ".py";
    {
        std::FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(script.c_str(), f);
        std::fclose(f);
    }
    std::FILE* client = ::popen(("timeout 60 /usr/bin/python3 " + path).c_str(), "w");
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(gateway.vision().wait_for_calls(3, kBound));
    std::fputs("go\n", client);
    std::fflush(client);
    EXPECT_TRUE(gateway.vision().wait_for_cancelled(3, kBound));
    EXPECT_EQ(::pclose(client), 0);  // the second stream was answered on the same connection
    std::remove(path.c_str());
    EXPECT_EQ(gateway.vision().received().size(), 4u);
    // Nothing is logged for a call the client abandoned.
    EXPECT_EQ(count_of(log.take(), "gRPC:"), 0u);
}

TEST_F(BackendTest, RepliesUpToTheReceiveLimit) {
    standins::Script at_limit;
    at_limit.reply = standins::image_of_encoded_size(4194304);
    ASSERT_EQ(at_limit.reply->size(), 4194304u);
    gateway.vision().script("GetImage", at_limit);
    const Reply ok = send_once(gateway.address(), get("/zuv-api/gateway/vis/image"));
    ASSERT_EQ(ok.status, 200);
    const std::size_t bytes = 4194304 - 5 - 4;  // less the height, width, tag and length
    EXPECT_EQ(ok.body.size(), std::string(R"({"data":[],"height":1,"width":1})").size() + bytes * 3 - 1);
    EXPECT_TRUE(ok.body.starts_with(R"({"data":[90,90,)"));
    EXPECT_TRUE(ok.body.ends_with(R"(,90],"height":1,"width":1})"));

    standins::Script over;
    over.reply = standins::image_of_encoded_size(4194305);
    gateway.vision().script("GetImage", over);
    LogCapture log;
    const Reply refused = send_once(gateway.address(), get("/zuv-api/gateway/vis/image"));
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(refused.body, "");
    EXPECT_EQ(count_of(log.take(), "gRPC: code: 'Operation was attempted past the valid range', message: \"Error, decoded "
                                   "message length too large: found 4194305 bytes, the limit is: 4194304 bytes\"\n"),
              1u);
}

}  // namespace
}  // namespace zuv::gateway::test
