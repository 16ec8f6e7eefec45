#include "core/runner.hpp"

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/shutdown_signal.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fmt/format.h>
#include <memory>
#include <mutex>

namespace zuv::core {
namespace {

namespace asio = boost::asio;

struct Outcome {
    enum class Kind { finished, failed, signalled } kind = Kind::finished;
    std::string text;  // the error's display, or the event's name
};

// Whichever branch sends first decides; the second send finds the slot taken and is dropped.
using Race = asio::experimental::concurrent_channel<void(boost::system::error_code, Outcome)>;

Outcome main_task_outcome(std::exception_ptr thrown, const Result<void>& result) {
    if (thrown) {
        try {
            std::rethrow_exception(thrown);
        } catch (const std::exception& e) {
            return {Outcome::Kind::failed, e.what()};
        } catch (...) {
            return {Outcome::Kind::failed, "unknown exception"};
        }
    }
    if (!result) return {Outcome::Kind::failed, result.error().display()};
    return {};
}

// The shutdown events raised before this thread's last service call ended: those reached it, or
// were meant for an earlier service.
thread_local std::uint64_t handed_up_to = 0;

// Passes the call's shutdown events on to its race while the race runs.
class Relay {
public:
    void on_event(std::string_view event) {
        std::lock_guard guard(lock_);
        if (race_) race_->try_send(boost::system::error_code{}, Outcome{Outcome::Kind::signalled, std::string(event)});
    }
    void attach(std::shared_ptr<Race> race) {
        std::lock_guard guard(lock_);
        race_ = std::move(race);
    }
    void detach() {
        std::lock_guard guard(lock_);
        race_.reset();
    }

private:
    std::mutex lock_;
    std::shared_ptr<Race> race_;
};

// How long a failed main task waits for a shutdown signal that the program is handing on.
constexpr std::chrono::seconds kHandOffWait{2};

asio::awaitable<RunResult> run_service(std::string display_name, MainTask main_task,
                                       const ShutdownSubscription& subscription, Relay& relay,
                                       std::function<bool()> stop_on_its_way) {
    const auto ex = co_await asio::this_coro::executor;
    const auto race = std::make_shared<Race>(ex, 1);
    relay.attach(race);
    if (const auto event = subscription.received(); !event.empty()) {
        race->try_send(boost::system::error_code{}, Outcome{Outcome::Kind::signalled, std::string(event)});
    } else {
        // The subscription outlives the runtime, and with it this handler.
        asio::co_spawn(ex, std::move(main_task), [race, &subscription](std::exception_ptr thrown, Result<void> result) {
            auto outcome = main_task_outcome(thrown, result);
            if (const auto event = subscription.received(); !event.empty())
                outcome = Outcome{Outcome::Kind::signalled, std::string(event)};
            race->try_send(boost::system::error_code{}, std::move(outcome));
        });
    }

    auto outcome = co_await race->async_receive(asio::use_awaitable);
    if (outcome.kind == Outcome::Kind::failed) {
        if (const auto event = subscription.received(); !event.empty()) {
            // It came while the failure was on its way here, so the race had no room for it.
            outcome = Outcome{Outcome::Kind::signalled, std::string(event)};
        }
    }
    if (outcome.kind == Outcome::Kind::failed && stop_on_its_way()) {
        // The program heard of a shutdown that has not reached this service yet and is handing it
        // on: the failure may only be its peers stopping on it. A service asked to stop ends
        // stopped, so wait (bounded) for the signal before judging; whichever reaches the race
        // first, the signal or the failure again, decides.
        asio::steady_timer wait(ex, kHandOffWait);
        wait.async_wait([race, failure = outcome](boost::system::error_code ec) {
            if (!ec) race->try_send(boost::system::error_code{}, failure);
        });
        outcome = co_await race->async_receive(asio::use_awaitable);
        wait.cancel();
    }
    relay.detach();

    switch (outcome.kind) {
    case Outcome::Kind::finished:
        log::info(runner_log_target, "{} сервис остановлен", display_name);
        co_return RunResult{};
    case Outcome::Kind::signalled:
        log::info(runner_log_target, "{} получен сигнал {}, graceful shutdown...", display_name, outcome.text);
        co_return RunResult{};
    case Outcome::Kind::failed:
        break;
    }
    auto text = fmt::format("{} ошибка {}", display_name, outcome.text);
    log::error(runner_log_target, "{}", text);
    co_return std::unexpected(std::move(text));
}

}  // namespace

RunResult run_service_blocking(std::string_view display_name, std::function<MainTask()> make_main_task) {
    if (Runtime::on_worker_thread()) {
        std::fputs("a service cannot be started on a thread that drives a runtime\n", stderr);
        std::abort();
    }
    const auto relay = std::make_shared<Relay>();
    const auto subscription = subscribe_shutdown([relay](std::string_view event) { relay->on_event(event); });
    const ShutdownSignalsUnblocked unblocked;
    // A thread that blocks the shutdown signals gets them only from the program, which hands on
    // each one it hears to the threads of its services (the launcher does). One it heard since this
    // thread's last service ended, before this call subscribed, is still on its way here.
    const auto since = handed_up_to;
    const auto stop_on_its_way = [&unblocked, since] {
        return unblocked.were_blocked() && program_heard_shutdown_since(since);
    };
    RunResult result;
    if (auto runtime = Runtime::create(); !runtime) {
        result = std::unexpected(fmt::format("Failed to create runtime {}", runtime.error()));
    } else {
        result = (*runtime)->block_on(
            run_service(std::string(display_name), make_main_task(), subscription, *relay, stop_on_its_way));
        (*runtime)->shutdown();
    }
    handed_up_to = shutdown_events_so_far();
    return result;
}

}  // namespace zuv::core
