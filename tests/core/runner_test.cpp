#include "core/log.hpp"
#include "core/runner.hpp"
#include "core/runtime.hpp"
#include "core/shutdown_signal.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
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
    void SetUp() override {
        ::setenv("NO_COLOR", "1", 1);
        zuv::core::log::init_logger("info");
    }
};
const auto* const logger_env = ::testing::AddGlobalTestEnvironment(new LoggerAtInfo);

// Sends standard error to a file while alive; `text()` reads what was written so far.
class StderrCapture {
public:
    StderrCapture() {
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        file_ = std::tmpfile();
        ::dup2(::fileno(file_), STDERR_FILENO);
    }
    ~StderrCapture() {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        std::fclose(file_);
    }
    std::string text() {
        std::string out;
        std::rewind(file_);
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) out.append(buf, n);
        return out;
    }

private:
    int saved_ = -1;
    std::FILE* file_ = nullptr;
};

// Waits on the runtime until the process ends the wait (the runtime's shutdown drops it).
asio::awaitable<void> wait_forever() {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(24));
    co_await timer.async_wait(asio::use_awaitable);
}

// A main task that tells the test it is running, then runs until dropped.
std::function<MainTask()> runs_until_stopped(std::promise<void>& started) {
    return [&started]() -> MainTask {
        started.set_value();
        co_await wait_forever();
        co_return Result<void>{};
    };
}

TEST(Runner, MainTaskSuccessStopsTheService) {
    StderrCapture err;
    const auto r = run_service_blocking("DXL", []() -> MainTask { co_return Result<void>{}; });
    EXPECT_TRUE(r.has_value());
    EXPECT_NE(err.text().find(" INFO     DXL сервис остановлен\n"), std::string::npos) << err.text();
}

TEST(Runner, MainTaskErrorShowsOnlyItsOutermostText) {
    StderrCapture err;
    const auto r = run_service_blocking("CONFIG", []() -> MainTask {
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
        co_await asio::this_coro::executor;
        throw std::runtime_error("boom");
    });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "GPIO ошибка boom");
}

TEST(Runner, EachShutdownSignalStopsTheServiceUnderItsName) {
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
        ASSERT_EQ(started_f.wait_for(10s), std::future_status::ready);
        ASSERT_EQ(::kill(::getpid(), s.signo), 0);
        ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
        EXPECT_TRUE(run.get().has_value());
        EXPECT_NE(err.text().find(std::string(" INFO     WEBSOCKET получен сигнал ") + s.name + ", graceful shutdown...\n"),
                  std::string::npos)
            << err.text();
    }
}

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

std::atomic<int> own_handler_calls{0};
extern "C" void own_handler(int) { own_handler_calls.fetch_add(1); }

TEST(Runner, ThePreviousHandlersAreBackWhenNoServiceRuns) {
    const int signals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};
    struct sigaction mine {}, before[4], during{}, after{};
    mine.sa_handler = own_handler;
    sigemptyset(&mine.sa_mask);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(::sigaction(signals[i], &mine, &before[i]), 0);

    std::promise<void> started;
    auto started_f = started.get_future();
    auto run = std::async(std::launch::async, [&] { return run_service_blocking("GATEWAY", runs_until_stopped(started)); });
    ASSERT_EQ(started_f.wait_for(10s), std::future_status::ready);
    for (int s : signals) {
        ::sigaction(s, nullptr, &during);
        EXPECT_NE(during.sa_handler, own_handler);
    }
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(own_handler_calls.load(), 0);

    for (int s : signals) {
        ::sigaction(s, nullptr, &after);
        EXPECT_EQ(after.sa_handler, own_handler);
    }
    ASSERT_EQ(::raise(SIGINT), 0);  // synchronous for the raising thread
    EXPECT_EQ(own_handler_calls.load(), 1);
    for (int i = 0; i < 4; ++i) ::sigaction(signals[i], &before[i], nullptr);
}

// Whatever the service spawned is gone once the service function has returned, whichever way
// the service ended.
TEST(Runner, SpawnedTasksAreDroppedWithTheRuntime) {
    for (const bool by_signal : {false, true}) {
        SCOPED_TRACE(by_signal ? "stopped by signal" : "main task returned");
        auto held = std::make_shared<int>(0);
        std::weak_ptr<int> watch = held;
        std::promise<void> started;
        auto started_f = started.get_future();
        auto run = std::async(std::launch::async, [&, held = std::move(held)]() mutable {
            return run_service_blocking("OBSERVER", [&, held = std::move(held)]() mutable -> MainTask {
                const auto ex = co_await asio::this_coro::executor;
                // A parameter, not a capture: it must live in the child's frame.
                auto child = [](std::shared_ptr<int>) -> asio::awaitable<void> { co_await wait_forever(); };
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
        ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
        ASSERT_EQ(got_f.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(got_f.get(), "ctrl-close");
        second.reset();
    }
    EXPECT_EQ(seen.load(), 1);
    EXPECT_EQ(zuv::core::shutdown_event_name(SIGUSR1), "");
}

// Two workers run the service's tasks at the same time, and the thread that built the runtime
// runs none of them.
TEST(Runtime, TwoWorkersAndNeverTheCallingThread) {
    auto rt = zuv::core::Runtime::create();
    ASSERT_TRUE(rt.has_value());
    std::mutex lock;
    std::set<std::thread::id> seen;
    std::atomic<int> waiting{0};
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    auto record = [&] {
        std::lock_guard guard(lock);
        seen.insert(std::this_thread::get_id());
    };
    // Each of the two meets the other: possible only when both run at once.
    auto meet = [&]() -> asio::awaitable<bool> {
        record();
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
    for (int i = 0; i < 100; ++i) asio::post((*rt)->executor(), record);
    (*rt)->block_on([]() -> asio::awaitable<int> { co_return 0; }());
    (*rt)->shutdown();
    EXPECT_TRUE(met);
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen.count(std::this_thread::get_id()), 0u);
}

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
