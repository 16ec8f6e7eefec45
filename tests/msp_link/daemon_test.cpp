#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <thread>
#include <vector>

#include "support/log_capture.hpp"
#include "support/wait_points.hpp"
#include "daemon_fixture.hpp"

namespace zuv::msp {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::LogCapture;
using test_support::threads_of_this_process;
using testing::HasSubstr;

using test::DaemonTest;
using test::GetResult;
using test::SetResult;

// Every descriptor the process may still open taken (its limit lowered meanwhile), until destroyed.
class NoDescriptorsLeft {
public:
    NoDescriptorsLeft() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit low = saved_;
        low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 4096);
        ::setrlimit(RLIMIT_NOFILE, &low);
        for (int fd; (fd = ::dup(STDERR_FILENO)) >= 0;) taken_.push_back(fd);
    }
    NoDescriptorsLeft(const NoDescriptorsLeft&) = delete;
    NoDescriptorsLeft& operator=(const NoDescriptorsLeft&) = delete;
    ~NoDescriptorsLeft() {
        for (const int fd : taken_) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }

private:
    rlimit saved_{};
    std::vector<int> taken_;
};

TEST_F(DaemonTest, GetIsAnsweredOnTheCallersExecutor) {
    LogCapture log;
    start_tcp();
    auto f = spawn([](DaemonClient client) -> asio::awaitable<std::pair<GetResult, std::thread::id>> {
        auto r = co_await client.get(108);
        co_return std::pair{std::move(r), std::this_thread::get_id()};
    }(daemon->client()));
    auto [reply, thread] = await(f);
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    EXPECT_TRUE(reply->success);
    EXPECT_EQ(reply->code, 108);
    EXPECT_EQ(reply->data.size(), 6u);
    EXPECT_FALSE(reply->error.has_value());
    EXPECT_EQ(thread, runner.get_id());
    stop();
    const std::string text = log.take();
    EXPECT_THAT(text, HasSubstr("TCP: " + test::loopback(port)));
    EXPECT_THAT(text, HasSubstr("Worker thread spawned, creating transmitter..."));
    EXPECT_THAT(text, testing::ContainsRegex("RTT code=108: [0-9.]+(ms|µs|s)"));
    EXPECT_THAT(text, HasSubstr("MSP Daemon остановлен"));
}

TEST_F(DaemonTest, OneExchangePerCodeAndSetsFirst) {
    start_tcp(slow_link());
    auto busy = occupy();
    std::vector<std::future<GetResult>> attitude, altitude;
    for (int i = 0; i < 20; ++i) attitude.push_back(get(108));
    for (int i = 0; i < 5; ++i) altitude.push_back(get(109));
    // Queued after the GETs, written before them.
    auto heading = set(211, {0x67, 0x01});
    ASSERT_TRUE(await(heading).has_value());

    ASSERT_TRUE(await(busy).has_value());
    std::optional<codec::Bytes> first;
    for (auto& f : attitude) {
        auto r = await(f);
        ASSERT_TRUE(r.has_value() && r->success);
        if (!first) first = r->data;
        EXPECT_EQ(r->data, *first) << "all waiters of one code share one reply";
    }
    for (auto& f : altitude) EXPECT_TRUE(await(f)->success);
    EXPECT_EQ(codes_received(), (std::vector<std::uint16_t>{1, 211, 108, 109}));
    EXPECT_EQ(sim.received()[1].flags, codec::flag_no_reply);
    EXPECT_EQ(sim.with_model([](auto& m) { return m.heading(); }), 359u);
}

TEST_F(DaemonTest, NothingQueuedNothingWritten) {
    start_tcp();
    auto f = get(1);
    ASSERT_TRUE(await(f)->success);
    ASSERT_EQ(sim.received().size(), 1u);
    // A further exchange proves the link idled in between: it is the second frame the simulator saw.
    auto g = get(3);
    ASSERT_TRUE(await(g)->success);
    EXPECT_EQ(codes_received(), (std::vector<std::uint16_t>{1, 3}));
}

TEST_F(DaemonTest, UnmatchedRepliesAreReportedPerCase) {
    struct Case {
        const char* script;
        const char* error;  // nullptr: the reply matches
    };
    const Case cases[] = {
        {"108:code=109,times=1", "Code mismatch: expected 108 got [109]"},
        {"108:corrupt,times=1", "Code mismatch: expected 108 got [108]"},
        {"108:error,times=1", "Code mismatch: expected 108 got [108]"},
        // Our own request echoed back is never the answer, but it is listed.
        {"108:echo,code=110,times=1", "Code mismatch: expected 108 got [108, 110]"},
        {"108:echo,times=1", nullptr},
        {"108:split=4/450,times=1", "No valid frame: 4 bytes"},
        // The rest of the cut reply arrives during this exchange and must not spoil it.
        {"108:times=1", nullptr},
        {"101:silent,times=1", "Transport error: Resource temporarily unavailable"},
    };
    start_tcp();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        ASSERT_TRUE(sim.script(c.script).has_value());
        const std::uint16_t code = std::string_view(c.script).starts_with("101") ? 101 : 108;
        LogCapture log;
        auto f = get(code);
        auto r = await(f);
        const std::string text = log.take();
        ASSERT_TRUE(r.has_value()) << r.error().message;
        EXPECT_EQ(r->code, code);
        if (c.error == nullptr) {
            EXPECT_TRUE(r->success);
            EXPECT_EQ(r->data.size(), 6u);
            continue;
        }
        EXPECT_FALSE(r->success);
        EXPECT_TRUE(r->data.empty());
        EXPECT_EQ(r->error, std::optional<std::string>(c.error));
        if (std::string_view(c.error).starts_with("Transport")) {
            EXPECT_THAT(text, HasSubstr("Oшибка передачи GET 101: Resource temporarily unavailable"));
        } else {
            EXPECT_THAT(text, HasSubstr(c.error));
        }
    }
}

// The flight controller's answer to the code asked for ends the exchange even when it is an error
// or damaged: firmware that lacks a code answers it with '!' at once, and waiting on for a better
// frame would stall every exchange for the whole reply window. Frames of other codes do not end
// it. Here a valid reply follows the first frame 100 ms later, inside both the TCP reply window and
// the serial line's silence, so only an exchange that ended on the first frame misses it.
TEST_F(DaemonTest, TheAnswerOfTheCodeEndsTheExchangeWhateverItsMark) {
    struct Case {
        const char* name;
        std::uint16_t first_code;
        std::uint8_t first_direction;
        bool corrupt;
        const char* error;  // nullptr: the valid reply that follows is the answer
    };
    const Case cases[] = {
        {"error mark", 222, codec::dir_error, false, "Code mismatch: expected 222 got [222]"},
        {"bad checksum", 222, codec::dir_reply, true, "Code mismatch: expected 222 got [222]"},
        {"other code first", 109, codec::dir_reply, false, nullptr},
        {"our own request echoed first", 222, codec::dir_request, false, nullptr},
    };
    enum class Over { tcp, serial };
    for (Over over : {Over::tcp, Over::serial}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << (over == Over::tcp ? "tcp: " : "serial: ") << c.name);
            fcsim::Behaviour b{.times = 1};
            codec::append_v1(b.prefix, c.first_direction, static_cast<std::uint8_t>(c.first_code), codec::Bytes{});
            if (c.corrupt) b.prefix.back() ^= 0xFF;
            b.split_at = b.prefix.size();
            b.split_gap = 100ms;
            sim.script(222, b);
            // A fresh link per case: the late reply of one case must not reach the next.
            if (over == Over::tcp) {
                start_tcp();
            } else {
                auto path = sim.open_pty();
                ASSERT_TRUE(path.has_value()) << path.error().display();
                auto d = start(SerialTransport{*path, 115200});
                ASSERT_TRUE(d.has_value()) << d.error().display();
                daemon.emplace(std::move(*d));
            }
            auto f = get(222);
            auto r = await(f);
            ASSERT_TRUE(r.has_value()) << r.error().message;
            if (c.error == nullptr) {
                EXPECT_TRUE(r->success) << r->error.value_or("");
                EXPECT_EQ(r->data.size(), 12u);
            } else {
                EXPECT_FALSE(r->success);
                EXPECT_EQ(r->error, std::optional<std::string>(c.error));
            }
            stop();
        }
    }
}

TEST_F(DaemonTest, FirstMatchingFrameWins) {
    // One reply run holding another code, then our code twice: the first of ours is the answer.
    fcsim::Behaviour b{.times = 1};
    codec::append_v1(b.prefix, codec::dir_reply, 109, codec::Bytes{1, 2, 3});
    codec::append_v1(b.prefix, codec::dir_reply, 108, codec::Bytes{0xAA, 0xBB});
    sim.script(108, b);
    start_tcp();
    auto f = get(108);
    auto r = await(f);
    ASSERT_TRUE(r.has_value() && r->success);
    EXPECT_EQ(r->data, (codec::Bytes{0xAA, 0xBB}));
}

TEST_F(DaemonTest, LongReplyArrivesWhole) {
    sim.script(0x3001, fcsim::Behaviour{.payload = fcsim::pattern_payload(3000)});
    start_tcp();
    auto big = get(0x3001);
    auto r = await(big);
    ASSERT_TRUE(r.has_value() && r->success) << (r ? r->error.value_or("") : r.error().message);
    EXPECT_EQ(r->data, fcsim::pattern_payload(3000));
    EXPECT_EQ(sim.received().back().version, 2);
}

TEST_F(DaemonTest, EncodeErrorReachesEveryWaiter) {
    start_tcp();
    LogCapture log;
    auto f = get(108, codec::Bytes(65536, 0));
    auto r = await(f);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->success);
    EXPECT_EQ(r->error, "Encode error: Size of data over that max of MSP v2 (65535 bytes)");
    EXPECT_THAT(log.take(), HasSubstr("Ошибка кодирования GET 108: Size of data over that max of MSP v2 (65535 bytes)"));
    EXPECT_TRUE(sim.received().empty());
}

TEST_F(DaemonTest, DeadlineCountsFromQueueing) {
    DaemonOptions options = slow_link();
    options.reply_deadline = 300ms;
    start_tcp(options);
    // The command waits behind a long exchange and its own deadline passes meanwhile; its own
    // exchange takes less than its deadline, so only the time spent queued makes it late. (The
    // long exchange leaves the test seconds to queue it, and ends seconds after the deadline.)
    auto busy = occupy(8s);
    sim.script(108, fcsim::Behaviour{.delay = 250ms, .times = 1});
    const auto queued = std::chrono::steady_clock::now();
    auto late = get(108);
    auto r = await(late);
    const auto took = std::chrono::steady_clock::now() - queued;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, LinkErrorKind::deadline_exceeded);
    EXPECT_EQ(r.error().message, "MSP daemon не ответил за 5 секунд");
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 6s);  // not after the long exchange
    (void)await(busy);
}

TEST_F(DaemonTest, SetThatWaitsForItsWrite) {
    start_tcp();
    auto ok = set(214, {0xDC, 0x05, 0xDC, 0x05}, SetCompletion::written);
    EXPECT_TRUE(await(ok).has_value());
    ASSERT_TRUE(sim.wait_received(1, test::kBound));
    EXPECT_EQ(sim.received()[0].code, 214);
    EXPECT_EQ(sim.received()[0].payload, (codec::Bytes{0xDC, 0x05, 0xDC, 0x05}));

    LogCapture log;
    auto too_big = set(11, codec::Bytes(65536, 'a'), SetCompletion::written);
    auto r = await(too_big);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, LinkErrorKind::internal);
    EXPECT_EQ(r.error().message, "out of range integral type conversion attempted");
    EXPECT_THAT(log.take(), HasSubstr("Ошибка кодирования SET 11: out of range integral type conversion attempted"));
    // A plain SET is answered once queued, even one that can never be framed.
    auto queued_only = set(11, codec::Bytes(65536, 'a'));
    EXPECT_TRUE(await(queued_only).has_value());
}

// A caller told that its command failed must be able to rely on it: a SET whose deadline passes
// while it waits behind a long exchange is withdrawn, never written afterwards.
TEST_F(DaemonTest, ASetWhoseDeadlinePassesInTheQueueIsNeverWritten) {
    DaemonOptions options = slow_link();
    options.reply_deadline = 300ms;
    start_tcp(options);
    auto busy = occupy();
    LogCapture log;
    auto late = set(211, {0x2C, 0x01}, SetCompletion::written);
    auto r = await(late);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, LinkErrorKind::deadline_exceeded);
    EXPECT_EQ(r.error().message, "MSP daemon не ответил за 5 секунд");
    (void)await(busy);
    // Once the daemon is free again a GET is answered; a SET taken with it or before it would have
    // been written first.
    bool answered = false;
    for (int i = 0; i < 20 && !answered; ++i) {
        auto f = get(108);
        auto g = await(f);
        answered = g.has_value() && g->success;
    }
    ASSERT_TRUE(answered);
    EXPECT_THAT(codes_received(), testing::Not(testing::Contains(211)));
    EXPECT_EQ(sim.with_model([](auto& m) { return m.heading(); }), 0u);
    EXPECT_THAT(log.take(), HasSubstr("SET 211 withdrawn: its caller has stopped waiting"));
}

TEST_F(DaemonTest, FullQueueWaitsWithoutBlockingTheCaller) {
    start_tcp(slow_link());
    // Long enough that a blocked event loop would stay blocked well past the wait for `other`.
    auto busy = occupy(8s);
    std::vector<std::future<SetResult>> sets;
    for (int i = 0; i < 100; ++i) sets.push_back(set(200, {0xDC, 0x05, 0xDC, 0x05, 0xE8, 0x03, 0xDC, 0x05}));
    for (auto& f : sets) ASSERT_TRUE(await(f).has_value());
    // The queue is full: this GET waits for room...
    auto waiting = get(108);
    // ...while the event-loop thread stays free for other work.
    auto other = spawn([]() -> asio::awaitable<int> { co_return 7; }());
    EXPECT_EQ(await(other, 4s), 7);
    EXPECT_EQ(waiting.wait_for(0ms), std::future_status::timeout);

    EXPECT_TRUE(await(busy).has_value());
    auto r = await(waiting);
    ASSERT_TRUE(r.has_value() && r->success);
    const auto codes = codes_received();
    ASSERT_EQ(codes.size(), 102u);
    EXPECT_EQ(codes.back(), 108);
}

TEST_F(DaemonTest, StopAnswersWhatIsQueuedAndRefusesLaterCommands) {
    start_tcp(slow_link());
    auto busy = occupy();
    std::vector<std::future<GetResult>> queued;
    for (int i = 0; i < 3; ++i) queued.push_back(get(108));
    auto client = daemon->client();
    // Make sure the three are queued before the stop request.
    auto marker = set(47, {0, 0, 0, 0, 0});
    ASSERT_TRUE(await(marker).has_value());
    LogCapture log;
    auto stopping = spawn(daemon->stop());
    await(stopping);
    daemon.reset();
    EXPECT_TRUE(await(busy).has_value());

    // The first command taken after the stop request is dropped unanswered; the rest are drained.
    auto dropped = await(queued[0]);
    ASSERT_FALSE(dropped.has_value());
    EXPECT_EQ(dropped.error().message, "MSP daemon прервал oneshot канал: channel closed");
    for (int i = 1; i < 3; ++i) {
        auto r = await(queued[i]);
        ASSERT_TRUE(r.has_value());
        EXPECT_FALSE(r->success);
        EXPECT_EQ(r->error, "daemon останавливается");
        EXPECT_EQ(r->code, 108);
    }
    EXPECT_EQ(codes_received(), (std::vector<std::uint16_t>{1}));

    auto g = spawn(client.get(108));
    auto gr = await(g);
    ASSERT_FALSE(gr.has_value());
    EXPECT_EQ(gr.error().kind, LinkErrorKind::internal);
    EXPECT_EQ(gr.error().message, "MSP daemon канал закрыт (get): sending on a disconnected channel");
    auto s = spawn(client.set(211, {0, 0}));
    auto sr = await(s);
    ASSERT_FALSE(sr.has_value());
    EXPECT_EQ(sr.error().message, "MSP daemon канал закрыт (set): sending on a disconnected channel");
    EXPECT_THAT(log.take(), HasSubstr("MSP Daemon остановлен"));
}

TEST_F(DaemonTest, IdleStopReturns) {
    start_tcp();
    auto client = daemon->client();  // a sender still held elsewhere must not keep the thread alive
    stop();
    auto g = spawn(client.get(1));
    EXPECT_EQ(await(g).error().message, "MSP daemon канал закрыт (get): sending on a disconnected channel");
}

TEST_F(DaemonTest, ThreadEndsWhenEverySenderIsGone) {
    start_tcp();
    auto client = daemon->client();
    daemon.reset();  // dropped without stop: the client still works
    auto f = spawn(client.get(108));
    EXPECT_TRUE(await(f)->success);
    // Releasing the last sender closes the channel; the thread drains and releases the link,
    // which the simulator sees as the connection closing.
    EXPECT_EQ(sim.ended(), 0u);
    LogCapture log;
    { [[maybe_unused]] auto last = std::move(client); }
    EXPECT_TRUE(sim.wait_ended(1, test::kBound));
    const std::string text = log.take();
    EXPECT_THAT(text, HasSubstr("Канал команд закрыт, daemon завершается"));
    EXPECT_THAT(text, HasSubstr("MSP Daemon остановлен"));
}

TEST_F(DaemonTest, StartFailures) {
    {
        LogCapture log;
        auto d = start(TcpTransport{"fc.local:5760"});
        ASSERT_FALSE(d.has_value());
        EXPECT_EQ(d.error().display(), "invalid socket address syntax");
        EXPECT_THAT(log.take(), HasSubstr("Не удалось создать TCP передатчик: invalid socket address syntax"));
    }
    {
        LogCapture log;
        auto d = start(SerialTransport{"/dev/zuv-no-such-port", 115200});
        ASSERT_FALSE(d.has_value());
        EXPECT_EQ(d.error().display(), "No such file or directory");
        EXPECT_THAT(log.take(), HasSubstr("Не удалось создать Serial передатчик: No such file or directory"));
    }
    {
        // The transmitter is still working through its reconnection schedule when the wait ends.
        DaemonOptions options;
        options.init_wait = 200ms;
        auto d = start(TcpTransport{test::loopback(test::free_port())}, options);
        ASSERT_FALSE(d.has_value());
        EXPECT_EQ(d.error().display(), "Timeout waiting for transmitter initialization");
    }
    {
        // Nothing left to stop the link's thread with: the start fails, the process goes on.
        const TransportConfig transport = TcpTransport{test::loopback(test::free_port())};
        std::optional<core::Result<Daemon>> d;
        {
            const NoDescriptorsLeft none;
            d = start(transport);
        }
        ASSERT_FALSE(d->has_value());
        EXPECT_EQ(d->error().display(), "Too many open files");
    }
}

// A start whose runtime goes while it waits for the link (the service stopped during its start):
// the thread is stopped and joined with it, even in the middle of a long pause between connection
// attempts, instead of running on (or ending the process) once the runtime is gone.
TEST_F(DaemonTest, AStartDroppedWithItsRuntimeEndsItsThread) {
    DaemonOptions options;
    for (auto& attempt : options.tcp.reconnect) attempt.pause_after_failure = 1h;
    const auto before = threads_of_this_process();
    auto dropped = std::async(std::launch::async, [&] {
        asio::io_context runtime(1);
        const TransportConfig transport = TcpTransport{test::loopback(test::free_port())};
        asio::co_spawn(
            runtime,
            [](TransportConfig transport, DaemonOptions options) -> asio::awaitable<void> {
                auto started = co_await Daemon::start(std::move(transport), std::move(options));
                ADD_FAILURE() << "the start ended: " << (started ? "started" : started.error().display());
            }(transport, options),
            asio::detached);
        runtime.run_for(50ms);  // the thread is connecting, or pausing before the next attempt
    });
    ASSERT_EQ(dropped.wait_for(20s), std::future_status::ready);
    dropped.get();
    EXPECT_EQ(threads_of_this_process(), before);
}

TEST_F(DaemonTest, SerialLink) {
    auto path = sim.open_pty();
    ASSERT_TRUE(path.has_value());
    LogCapture log;
    auto d = start(SerialTransport{*path, 115200});
    ASSERT_TRUE(d.has_value()) << d.error().display();
    daemon.emplace(std::move(*d));
    EXPECT_THAT(log.take(), HasSubstr("Serial: " + *path + " @ 115200 baud"));
    auto f = get(0x2220);
    auto r = await(f);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    ASSERT_TRUE(r->success) << r->error.value_or("");
    EXPECT_EQ(r->data.size(), 24u);
}

}  // namespace
}  // namespace zuv::msp
