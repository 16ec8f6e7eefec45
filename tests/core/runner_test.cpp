/*
 * Tests `run_service_blocking`, the shutdown-signal subscriptions and the `Runtime`.
 * `run_service_blocking` runs a `MainTask` coroutine on a runtime and turns how it ended into a
 * `RunResult` and a log line on standard error: a returned error, a thrown exception or one of
 * four shutdown signals. Each test starts the service on its own thread through `std::async`,
 * learns from a promise that the main task is running, and only then sends a signal with `kill`,
 * `raise` or `pthread_kill`. Signal dispositions and the logger belong to the whole process, so
 * `OwnHandlers` restores the dispositions it replaced, and `StderrCapture` puts file descriptor 2
 * back when it goes. The death tests run in a child process, so what they raise cannot stop the
 * rest of the run.
 */
#include "core/log.hpp"
#include "core/runner.hpp"
#include "core/runtime.hpp"
#include "core/shutdown_signal.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <pthread.h>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using zuv::core::MainTask;
using zuv::core::Result;
using zuv::core::run_service_blocking;
using zuv::core::RunResult;

// One process logger for all tests, without colour, at info.
class LoggerAtInfo : public ::testing::Environment {
public:
    // gtest calls this once, before the first test. The variable is set before `init_logger` so it
    // is already in the environment when the logger is built. The tests below match whole log
    // lines as plain text.
    void SetUp() override {
        ::setenv("NO_COLOR", "1", 1);
        zuv::core::log::init_logger("info");
    }
};
// gtest takes ownership of the environment. The const variable exists only so that this call runs
// during static initialization, before the tests run.
const auto* const logger_env = ::testing::AddGlobalTestEnvironment(new LoggerAtInfo);

// Sends standard error to a file while alive; `text()` reads what was written so far.
class StderrCapture {
public:
    StderrCapture() {
        // The flush sends anything still buffered to the real standard error, so it does not land
        // in the capture.
        std::fflush(stderr);
        // The duplicate keeps the original descriptor open so the destructor can restore it.
        saved_ = ::dup(STDERR_FILENO);
        // The temporary file is removed when it is closed.
        file_ = std::tmpfile();
        ::dup2(::fileno(file_), STDERR_FILENO);
    }
    // Descriptor 2 is restored before the file is closed, so nothing written in between goes to a
    // closed descriptor.
    ~StderrCapture() {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        std::fclose(file_);
    }
    std::string text() {
        std::string out;
        // Rewinding makes every call return everything captured so far, not just the new part.
        // Descriptor 2 shares this file's offset because of `dup2`, and reading to the end leaves
        // that offset at the end, so later writes go after the text already read.
        std::rewind(file_);
        char buf[4096];
        // Reads in 4096-byte chunks until `fread` returns 0 at end of file.
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) out.append(buf, n);
        return out;
    }

private:
    // Stays -1 only until the constructor duplicates the descriptor.
    int saved_ = -1;
    std::FILE* file_ = nullptr;
};

// Waits on the runtime until the process ends the wait (the runtime's shutdown drops it).
asio::awaitable<void> wait_forever() {
    // The executor is taken from the running coroutine, so the timer belongs to whichever runtime
    // runs the caller. Twenty-four hours is far longer than any test waits.
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(24));
    co_await timer.async_wait(asio::use_awaitable);
}

// A main task that tells the test it is running, then runs until dropped.
std::function<MainTask()> runs_until_stopped(std::promise<void>& started) {
    // The promise is captured by reference, so it must outlive the task. `set_value` throws on a
    // second call, so each returned function may start only once.
    return [&started]() -> MainTask {
        // This is set before the task suspends, so the test sends its signal only once the main
        // task is running.
        started.set_value();
        co_await wait_forever();
        co_return Result<void>{};
    };
}

// A main task that returns success ends the service with a value and logs the stopped line at
// INFO.
TEST(Runner, MainTaskSuccessStopsTheService) {
    StderrCapture err;
    const auto r = run_service_blocking("DXL", []() -> MainTask { co_return Result<void>{}; });
    EXPECT_TRUE(r.has_value());
    EXPECT_NE(err.text().find(" INFO     DXL сервис остановлен\n"), std::string::npos) << err.text();
}

TEST(Runner, MainTaskErrorShowsOnlyItsOutermostText) {
    StderrCapture err;
    const auto r = run_service_blocking("CONFIG", []() -> MainTask {
        // Only the outermost context text reaches the result and the log, after the service name
        // and the word for error; the inner "tcp connect error" message is dropped.
        co_return std::unexpected(zuv::core::Error("tcp connect error: Connection refused")
                                      .context("не удалось подключиться к observer сервису"));
    });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "CONFIG ошибка не удалось подключиться к observer сервису");
    EXPECT_NE(err.text().find(" ERROR    CONFIG ошибка не удалось подключиться к observer сервису\n"), std::string::npos)
        << err.text();
}

TEST(Runner, ExceptionFromMainTaskIsAFailureNotACrash) {
    const auto r = run_service_blocking("GPIO", []() -> MainTask {
        // This `co_await` makes the lambda a coroutine, so the exception is thrown inside the
        // running task rather than when the lambda is called.
        co_await asio::this_coro::executor;
        throw std::runtime_error("boom");
    });
    ASSERT_FALSE(r.has_value());
    // The runner reports the exception's `what()` text in the same format as a returned error.
    EXPECT_EQ(r.error(), "GPIO ошибка boom");
}

TEST(Runner, EachShutdownSignalStopsTheServiceUnderItsName) {
    // Maps each signal to the name the runner logs for it. SIGQUIT is logged as "ctrl-break" and
    // SIGHUP as "ctrl-close".
    const struct {
        int signo;
        const char* name;
    } table[] = {{SIGINT, "SIGINT"}, {SIGQUIT, "ctrl-break"}, {SIGHUP, "ctrl-close"}, {SIGTERM, "SIGTERM"}};
    for (const auto& s : table) {
        SCOPED_TRACE(s.name);
        StderrCapture err;
        std::promise<void> started;
        auto started_f = started.get_future();
        auto run = std::async(std::launch::async, [&] { return run_service_blocking("WEBSOCKET", runs_until_stopped(started)); });
        // Waiting for the main task first makes sure the signal arrives while the service runs,
        // not before it starts.
        ASSERT_EQ(started_f.wait_for(10s), std::future_status::ready);
        // The signal is sent to the whole process, so any thread that does not block it may take
        // it.
        ASSERT_EQ(::kill(::getpid(), s.signo), 0);
        ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
        // A stop by signal counts as success, not failure.
        EXPECT_TRUE(run.get().has_value());
        EXPECT_NE(err.text().find(std::string(" INFO     WEBSOCKET получен сигнал ") + s.name + ", graceful shutdown...\n"),
                  std::string::npos)
            << err.text();
    }
}

// Two services run on two threads at once; a single SIGINT must stop both, and each logs it under
// its own name.
TEST(Runner, OneSignalStopsEveryServiceOfTheProcess) {
    StderrCapture err;
    std::promise<void> msp_started, dxl_started;
    auto msp_f = msp_started.get_future(), dxl_f = dxl_started.get_future();
    auto msp = std::async(std::launch::async, [&] { return run_service_blocking("MSP", runs_until_stopped(msp_started)); });
    auto dxl = std::async(std::launch::async, [&] { return run_service_blocking("DXL", runs_until_stopped(dxl_started)); });
    ASSERT_EQ(msp_f.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(dxl_f.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    ASSERT_EQ(msp.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(dxl.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(msp.get().has_value());
    EXPECT_TRUE(dxl.get().has_value());
    const auto text = err.text();
    EXPECT_NE(text.find("MSP получен сигнал SIGINT, graceful shutdown..."), std::string::npos) << text;
    EXPECT_NE(text.find("DXL получен сигнал SIGINT, graceful shutdown..."), std::string::npos) << text;
}

// Atomic because a signal handler changes it. `extern "C"` gives the handler C linkage for
// `sigaction`.
std::atomic<int> own_handler_calls{0};
extern "C" void own_handler(int) { own_handler_calls.fetch_add(1); }

// Puts own_handler in place for the four shutdown signals while alive, then what was there before.
class OwnHandlers {
public:
    OwnHandlers() {
        // The count is reset each time, so every test that uses this class starts from zero.
        own_handler_calls.store(0);
        struct sigaction mine {};
        mine.sa_handler = own_handler;
        sigemptyset(&mine.sa_mask);
        // `mine` is value-initialized, so `sa_flags` is 0. The earlier dispositions are stored in
        // `before_` at the same index as their signal in `signals`.
        for (std::size_t i = 0; i < signals.size(); ++i) EXPECT_EQ(::sigaction(signals[i], &mine, &before_[i]), 0);
    }
    ~OwnHandlers() {
        // Restores the saved dispositions in the same index order.
        for (std::size_t i = 0; i < signals.size(); ++i) ::sigaction(signals[i], &before_[i], nullptr);
    }
    static constexpr std::array<int, 4> signals{SIGINT, SIGQUIT, SIGHUP, SIGTERM};

private:
    std::array<struct sigaction, 4> before_{};
};

// While the service runs, the dispositions differ from `own_handler`, and the SIGTERM that stops
// it never reaches `own_handler`. After the service has ended, a SIGINT reaches `own_handler`
// exactly once. The next test finds the dispositions unchanged after the end, so this shows that
// the replaced handler is still called for signals that arrive while no service runs.
TEST(Runner, TheReplacedHandlerGetsASignalOnlyWhileNoServiceRuns) {
    OwnHandlers own;
    std::promise<void> started;
    auto started_f = started.get_future();
    auto run = std::async(std::launch::async, [&] { return run_service_blocking("GATEWAY", runs_until_stopped(started)); });
    ASSERT_EQ(started_f.wait_for(10s), std::future_status::ready);
    for (int s : OwnHandlers::signals) {
        struct sigaction during {};
        ::sigaction(s, nullptr, &during);
        EXPECT_NE(during.sa_handler, own_handler);
    }
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(own_handler_calls.load(), 0);

    ASSERT_EQ(::raise(SIGINT), 0);  // synchronous for the raising thread
    // Exactly 1 means the earlier SIGTERM added nothing and the raised SIGINT was counted once.
    EXPECT_EQ(own_handler_calls.load(), 1);
}

// Takes the dispositions while the service runs and checks that both handler and flags are the
// same after it has ended.
TEST(Runner, TheHandlersStayOnceTheLastServiceHasEnded) {
    std::promise<void> started;
    auto started_f = started.get_future();
    auto run = std::async(std::launch::async, [&] { return run_service_blocking("DXL", runs_until_stopped(started)); });
    ASSERT_EQ(started_f.wait_for(10s), std::future_status::ready);
    std::array<struct sigaction, 4> during{};
    for (std::size_t i = 0; i < OwnHandlers::signals.size(); ++i) ::sigaction(OwnHandlers::signals[i], nullptr, &during[i]);
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(run.get().has_value());
    for (std::size_t i = 0; i < OwnHandlers::signals.size(); ++i) {
        struct sigaction after {};
        ::sigaction(OwnHandlers::signals[i], nullptr, &after);
        EXPECT_EQ(after.sa_handler, during[i].sa_handler) << OwnHandlers::signals[i];
        EXPECT_EQ(after.sa_flags, during[i].sa_flags) << OwnHandlers::signals[i];
    }
}

TEST(Runner, ASignalTheProgramAskedForReachesItsOwnHandlerWhileAServiceRuns) {
    OwnHandlers own;
    // Asks that SIGHUP also go to the program's own handler while a service runs.
    zuv::core::pass_shutdown_signal_on(SIGHUP, true);
    StderrCapture err;
    std::promise<void> started;
    auto started_f = started.get_future();
    auto run = std::async(std::launch::async, [&] { return run_service_blocking("GPIO", runs_until_stopped(started)); });
    ASSERT_EQ(started_f.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
    // Switched off before the checks, so the setting does not carry into later tests in this
    // process.
    zuv::core::pass_shutdown_signal_on(SIGHUP, false);
    EXPECT_TRUE(run.get().has_value());
    EXPECT_EQ(own_handler_calls.load(), 1);  // before the service heard of it
    EXPECT_NE(err.text().find("GPIO получен сигнал ctrl-close, graceful shutdown..."), std::string::npos) << err.text();
}

// What `on_a_thread_blocking` reports: the service's result, and whether the signal was still
// pending or blocked on that thread after the body returned.
struct ThreadOutcome {
    RunResult result;
    bool still_pending = false;
    bool still_blocked = false;
};

// Runs `body` on a thread of its own that blocks `signo`, as the launcher's service threads do, and
// reports whether the signal is pending and blocked on that thread afterwards.
std::future<ThreadOutcome> on_a_thread_blocking(int signo, std::function<RunResult()> body) {
    // `pthread_sigmask` affects only the calling thread, so only this new thread blocks `signo`.
    return std::async(std::launch::async, [signo, body = std::move(body)] {
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, signo);
        ::pthread_sigmask(SIG_BLOCK, &one, nullptr);
        // The body runs with `signo` blocked. After it returns, `sigpending` reports the signals
        // pending for this thread or for the process, and the mask is read without being changed.
        ThreadOutcome out{body()};
        sigset_t pending, mask;
        ::sigpending(&pending);
        ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        // `sigismember` returns 1 for a member, 0 for a non-member and -1 on error, so comparing
        // with 1 treats an error as false.
        out.still_pending = sigismember(&pending, signo) == 1;
        out.still_blocked = sigismember(&mask, signo) == 1;
        return out;
    });
}

const struct NamedSignal {
    int signo;
    const char* name;
} named_signals[] = {{SIGINT, "SIGINT"}, {SIGQUIT, "ctrl-break"}, {SIGHUP, "ctrl-close"}, {SIGTERM, "SIGTERM"}};

// The thread signals itself while the signal is blocked, so the signal is left pending on that
// thread before `run_service_blocking` starts. The runner must take it and stop without running
// the main task, because that task would return a failure.
TEST(Runner, ASignalThatWaitedForTheCallingThreadStopsTheServiceBeforeItStarts) {
    for (const auto& s : named_signals) {
        SCOPED_TRACE(s.name);
        StderrCapture err;
        auto run = on_a_thread_blocking(s.signo, [signo = s.signo] {
            ::pthread_kill(::pthread_self(), signo);
            return run_service_blocking("DXL", []() -> MainTask { co_return zuv::core::fail("the main task started"); });
        });
        ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
        const auto out = run.get();
        // Equal to a default-constructed `RunResult`, so the main task's failure result would not
        // match. The signal is expected to be consumed, and the thread's mask left as it was.
        EXPECT_EQ(out.result, RunResult{});
        EXPECT_FALSE(out.still_pending);
        EXPECT_TRUE(out.still_blocked);
        EXPECT_NE(err.text().find(std::string(" INFO     DXL получен сигнал ") + s.name + ", graceful shutdown...\n"),
                  std::string::npos)
            << err.text();
    }
}

// The signal is blocked on the service's calling thread and sent to that thread alone with
// `pthread_kill`, so no other thread can take it, yet the service must still stop.
TEST(Runner, ASignalSentToTheCallingThreadReachesItsRunningService) {
    for (const auto& s : named_signals) {
        SCOPED_TRACE(s.name);
        StderrCapture err;
        std::promise<void> started;
        auto started_f = started.get_future();
        std::promise<pthread_t> thread;
        auto thread_f = thread.get_future();
        auto run = on_a_thread_blocking(s.signo, [&] {
            thread.set_value(::pthread_self());
            return run_service_blocking("MSP", runs_until_stopped(started));
        });
        ASSERT_EQ(started_f.wait_for(10s), std::future_status::ready);
        ASSERT_EQ(::pthread_kill(thread_f.get(), s.signo), 0);
        // If the service did not stop, a signal sent to the whole process reaches some other
        // thread, so the future's destructor does not wait forever.
        if (run.wait_for(10s) != std::future_status::ready) {
            ADD_FAILURE() << "the service did not hear the signal sent to its thread";
            ::kill(::getpid(), s.signo);  // so that the thread ends
        }
        const auto out = run.get();
        EXPECT_EQ(out.result, RunResult{});
        EXPECT_TRUE(out.still_blocked);
        EXPECT_NE(err.text().find(std::string("MSP получен сигнал ") + s.name), std::string::npos) << err.text();
    }
}

// Whatever a peer does on the same event (the observer stopping, say) comes after the service has
// received it: a main task that fails for it has lost the race.
TEST(Runner, AMainTaskEndingAfterTheServiceHasReceivedTheSignalLosesToIt) {
    using Gate = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    StderrCapture err;
    // The channel has capacity 1, so the peer's one `try_send` fits without blocking.
    std::promise<std::weak_ptr<Gate>> gate;  // weak: the channel must not outlive its runtime
    auto gate_f = gate.get_future();
    std::promise<void> torn_down;
    auto torn_down_f = torn_down.get_future();
    // Its destructor fulfils `torn_down` when the last `shared_ptr` goes. That happens when the
    // runtime's teardown destroys the `watch` coroutine frame that holds it.
    struct SaysWhenGone {
        std::promise<void>* gone;
        ~SaysWhenGone() { gone->set_value(); }
    };
    std::weak_ptr<Gate> opened;
    // Subscribed before the service, so called first: it lets the main task fail, and holds the
    // event's delivery to the service until the service's runtime has gone.
    auto peer = zuv::core::subscribe_shutdown([&](std::string_view) {
        if (const auto g = opened.lock()) g->try_send(boost::system::error_code{});
        // Blocks the event's delivery until the runtime is torn down, for at most 10 s.
        torn_down_f.wait_for(10s);
    });
    auto run = std::async(std::launch::async, [&] {
        return run_service_blocking("GATEWAY", [&]() -> MainTask {
            const auto ex = co_await asio::this_coro::executor;
            auto watch = [](std::shared_ptr<SaysWhenGone>) -> asio::awaitable<void> { co_await wait_forever(); };
            // The `SaysWhenGone` is a coroutine parameter, so it lives in the frame of `watch`
            // until the runtime destroys that frame.
            asio::co_spawn(ex, watch(std::make_shared<SaysWhenGone>(&torn_down)), asio::detached);
            auto mine = std::make_shared<Gate>(ex, 1);
            gate.set_value(mine);
            // The main task waits here until the peer opens the gate, so it fails only after the
            // signal has been raised.
            co_await mine->async_receive(asio::use_awaitable);
            co_return zuv::core::fail("the observer went away");
        });
    });
    ASSERT_EQ(gate_f.wait_for(10s), std::future_status::ready);
    opened = gate_f.get();
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    // 30 s rather than 10 s, because the peer may itself wait up to 10 s.
    ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
    // Ends the subscription before the checks, so later tests' events do not reach a callback
    // whose captured references are out of scope.
    peer.reset();
    // The main task failed, yet the result is success: the signal received first decides the
    // outcome.
    EXPECT_EQ(run.get(), RunResult{});
    EXPECT_NE(err.text().find("GATEWAY получен сигнал SIGTERM, graceful shutdown..."), std::string::npos) << err.text();
}

// Whatever the service spawned is gone once the service function has returned, whichever way
// the service ended.
TEST(Runner, SpawnedTasksAreDroppedWithTheRuntime) {
    // The false round has the main task return at once while its child still waits. The true round
    // keeps the main task waiting so that SIGINT ends the service.
    for (const bool by_signal : {false, true}) {
        SCOPED_TRACE(by_signal ? "stopped by signal" : "main task returned");
        // Ownership is moved from the outer lambda into the main task and then into the child.
        // `watch` holds no ownership.
        auto held = std::make_shared<int>(0);
        std::weak_ptr<int> watch = held;
        std::promise<void> started;
        auto started_f = started.get_future();
        // The lambda is `mutable` so that `held` can be moved out of the capture.
        auto run = std::async(std::launch::async, [&, held = std::move(held)]() mutable {
            return run_service_blocking("OBSERVER", [&, held = std::move(held)]() mutable -> MainTask {
                const auto ex = co_await asio::this_coro::executor;
                // A parameter, not a capture: it must live in the child's frame.
                auto child = [](std::shared_ptr<int>) -> asio::awaitable<void> { co_await wait_forever(); };
                // The child's frame now holds the only reference.
                asio::co_spawn(ex, child(std::move(held)), asio::detached);
                started.set_value();
                if (by_signal) co_await wait_forever();
                co_return Result<void>{};
            });
        });
        ASSERT_EQ(started_f.wait_for(10s), std::future_status::ready);
        if (by_signal) {
            ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
        }
        ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
        EXPECT_TRUE(run.get().has_value());
        // An expired pointer shows that the child's frame was destroyed before
        // `run_service_blocking` returned.
        EXPECT_TRUE(watch.expired());
    }
}

TEST(ShutdownSignal, EverySubscriptionReceivesEachEvent) {
    std::atomic<int> seen{0};
    {
        auto sub = zuv::core::subscribe_shutdown([&](std::string_view) { seen.fetch_add(1); });
        std::promise<std::string> got;
        auto got_f = got.get_future();
        auto second = zuv::core::subscribe_shutdown([&](std::string_view name) { got.set_value(std::string(name)); });
        // A new subscription has received nothing until an event is raised.
        EXPECT_EQ(sub.received(), "");
        ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
        ASSERT_EQ(got_f.wait_for(10s), std::future_status::ready);
        // SIGHUP is delivered under the name "ctrl-close".
        EXPECT_EQ(got_f.get(), "ctrl-close");
        EXPECT_EQ(sub.received(), "ctrl-close");
        EXPECT_EQ(second.received(), "ctrl-close");
        // A subscription made after the event has been raised has received nothing.
        EXPECT_EQ(zuv::core::subscribe_shutdown([](std::string_view) {}).received(), "");
        second.reset();
    }
    // `sub` counted exactly the single event, once.
    EXPECT_EQ(seen.load(), 1);
    // SIGUSR1 is not a shutdown signal, so it has no name.
    EXPECT_EQ(zuv::core::shutdown_event_name(SIGUSR1), "");
}

// However late the dispatcher hands an event on, a subscription made after the event was raised
// never hears it: a service started after a signal stopped another one runs on. Each round raises
// an event through a subscription that takes a signal waiting for its thread, ends it at once and
// subscribes again; the new subscription's first event must be the one raised after it.
TEST(ShutdownSignal, ASubscriptionHearsOnlyEventsRaisedAfterItWasMade) {
    // Repeated 200 times so that a late handover by the dispatcher is likely to show up in at
    // least one round.
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        // The thread blocks SIGQUIT and signals itself, so SIGQUIT waits pending for this thread.
        // The subscription made on this thread takes it at once and is ended with the statement.
        // `get()` waits for the thread before the next subscription is made.
        std::async(std::launch::async, [] {
            sigset_t quit;
            sigemptyset(&quit);
            sigaddset(&quit, SIGQUIT);
            ::pthread_sigmask(SIG_BLOCK, &quit, nullptr);
            ::pthread_kill(::pthread_self(), SIGQUIT);
            EXPECT_EQ(zuv::core::subscribe_shutdown([](std::string_view) {}).received(), "ctrl-break");
        }).get();
        std::promise<std::string> first;
        auto first_f = first.get_future();
        std::atomic<bool> heard{false};
        // `exchange` lets only the first event fulfil the promise; a second `set_value` would
        // throw.
        auto sub = zuv::core::subscribe_shutdown([&](std::string_view name) {
            if (!heard.exchange(true)) first.set_value(std::string(name));
        });
        ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
        ASSERT_EQ(first_f.wait_for(10s), std::future_status::ready);
        // The first event must be the SIGHUP raised after subscribing, not the earlier
        // "ctrl-break".
        ASSERT_EQ(first_f.get(), "ctrl-close");
        EXPECT_EQ(sub.received(), "ctrl-close");
    }
}

// Two workers run the service's tasks at the same time, and the thread that built the runtime
// runs none of them.
TEST(Runtime, TwoWorkersAndNeverTheCallingThread) {
    // `create` returns an expected, which is checked before it is dereferenced.
    auto rt = zuv::core::Runtime::create();
    ASSERT_TRUE(rt.has_value());
    std::mutex lock;
    std::set<std::thread::id> seen;
    std::atomic<int> waiting{0};
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Workers call this at the same time, so the set is guarded by the mutex.
    auto record = [&] {
        std::lock_guard guard(lock);
        seen.insert(std::this_thread::get_id());
    };
    // Each of the two meets the other: possible only when both run at once.
    auto meet = [&]() -> asio::awaitable<bool> {
        record();
        // Each task spins until both have arrived or until the shared 10 s deadline. With a single
        // worker, the first task would hold it until the deadline and return false, so the test
        // cannot hang.
        waiting.fetch_add(1);
        while (waiting.load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        co_return waiting.load() >= 2;
    };
    // Started from this thread, so both are queued for the workers at once.
    auto first = asio::co_spawn((*rt)->executor(), meet(), asio::use_future);
    auto second = asio::co_spawn((*rt)->executor(), meet(), asio::use_future);
    ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
    ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
    const bool met = first.get() && second.get();
    // Queues more work so that `seen` can collect more thread ids.
    for (int i = 0; i < 100; ++i) asio::post((*rt)->executor(), record);
    (*rt)->block_on([]() -> asio::awaitable<int> { co_return 0; }());
    (*rt)->shutdown();
    EXPECT_TRUE(met);
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen.count(std::this_thread::get_id()), 0u);
}

TEST(RunnerDeathTest, ASecondSignalWhileTheServiceIsTornDownChangesNothing) {
    // The "threadsafe" style runs the child as a fresh run of the test binary, which is needed
    // because this process already has threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The main task raises the first signal itself; a task of the service raises the second when
    // the runtime's teardown destroys it. Before our handlers, SIGTERM's default action applies.
    struct RaisesWhenGone {
        // Raises the second SIGTERM while the teardown destroys the frame that holds it.
        ~RaisesWhenGone() { ::raise(SIGTERM); }
    };
    // The child exits with 0 only if the service returned success and the second SIGTERM did not
    // end the process. Its standard error must contain the line for the first signal.
    EXPECT_EXIT(
        {
            const auto r = run_service_blocking("WEBSOCKET", []() -> MainTask {
                const auto ex = co_await asio::this_coro::executor;
                auto held = [](std::shared_ptr<RaisesWhenGone>) -> asio::awaitable<void> { co_await wait_forever(); };
                // The object is passed as a parameter, so its destructor runs only when the
                // runtime destroys the coroutine frame.
                asio::co_spawn(ex, held(std::make_shared<RaisesWhenGone>()), asio::detached);
                ::raise(SIGTERM);
                // The main task waits until the first SIGTERM, raised just before, stops the
                // service.
                co_await wait_forever();
                co_return Result<void>{};
            });
            std::exit(r.has_value() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "WEBSOCKET получен сигнал SIGTERM");
}

// `block_on` runs this coroutine on a worker thread of `rt`. `run_service_blocking` called from
// there must end the process with this message instead of running.
TEST(RunnerDeathTest, BlockingOnAWorkerThreadEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto rt = zuv::core::Runtime::create();
            (*rt)->block_on([]() -> asio::awaitable<int> {
                (void)run_service_blocking("MSP", []() -> MainTask { co_return Result<void>{}; });
                co_return 0;
            }());
        },
        "cannot be started on a thread that drives a runtime");
}

}  // namespace
