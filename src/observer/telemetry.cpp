/*
 * Runs the observer's telemetry as one coroutine. A Task first waits until the registry reports
 * the MSP service Running. It then keeps picking one due timer out of five and awaits that timer's
 * action. Each action either polls a peer over RPC or copies registry fields, and writes the
 * result into the shared drone state. All timers count from one creation instant and advance by
 * whole periods, so late ticks are served one by one rather than dropped. The navigation client is
 * built only once nav is seen Running, and the actions run one at a time, never overlapping.
 */
#include "observer/telemetry.hpp"

#include "core/log.hpp"
#include "rpc/channel.hpp"
#include "rpc/unary.hpp"

#include "msp.pb.h"
#include "nav.pb.h"
#include <google/protobuf/empty.pb.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <optional>
#include <random>

namespace zuv::observer::telemetry {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// A timer keeps its schedule, creation plus whole periods, and never skips a tick: when it falls
// behind, its tick stays due until it has caught up.
struct Schedule {
    Clock::time_point next;
    Clock::duration period;

    [[nodiscard]] bool due(Clock::time_point now) const { return next <= now; }
    // Advances from the old due time, not from now. Example with a 250 ms period created at 0 and
    // first served at 700 ms: next becomes 250, is still due and is served again; next becomes
    // 500, is served again; next becomes 750, which is not due until 750 ms.
    void served() { next += period; }
};

// Returns a uniform index in [0, n-1], which requires n greater than zero. Each thread seeds its
// own generator once.
std::size_t random_start(std::size_t n) {
    thread_local std::minstd_rand rng{std::random_device{}()};
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}

// The bit each service adds to api_parts while Running. With msp and vision Running and nav not,
// the result is 1 | 4 = 5.
constexpr std::array<std::pair<ServiceId, std::uint32_t>, 3> kApiParts{{
    {ServiceId::msp, 1},
    {ServiceId::nav, 2},
    {ServiceId::vision, 4},
}};

class Task {
public:
    Task(asio::any_io_executor ex, const core::ServiceAddrs& addrs, std::shared_ptr<const Registry> registry,
         std::shared_ptr<SharedDroneState> drone, Timing timing)
        : ex_(std::move(ex)), addrs_(addrs), registry_(std::move(registry)), drone_(std::move(drone)), timing_(timing) {}

    asio::awaitable<void> run() {
        // The timers start before the wait for the MSP service, so the wait counts toward the
        // ticks they owe when the loop begins.
        const auto created = Clock::now();
        std::array<Schedule, kTimers.size()> schedules;
        // Every schedule starts at the same instant, so all five ticks are due on the first pass
        // of the loop.
        for (std::size_t i = 0; i < kTimers.size(); ++i) schedules[i] = {created, kTimers[i].period(timing_)};

        asio::steady_timer sleeper(ex_);
        // The registry is polled rather than watched. Nothing else in the task runs until msp is
        // Running.
        while (registry_->status(ServiceId::msp) != ServiceStatus::Running) {
            sleeper.expires_after(timing_.msp_poll);
            co_await sleeper.async_wait(asio::use_awaitable);
        }
        // msp_ is set only here, so the actions that dereference it can run only after the wait
        // above.
        msp_.emplace(rpc::Channel::lazy(ex_, addrs_.msp));

        for (;;) {
            check_navigation();
            // Polled cyclically from a random timer, so when several ticks are due together none
            // is preferred. A due tick that does not win stays due.
            const auto now = Clock::now();
            const auto start = random_start(kTimers.size());
            std::optional<std::size_t> winner;
            // Takes the first due timer in cyclic order from start. Example: with timers 1 and 4
            // due, a start of 3 picks 4 and a start of 0 picks 1.
            for (std::size_t k = 0; k < kTimers.size() && !winner; ++k) {
                const auto i = (start + k) % kTimers.size();
                if (schedules[i].due(now)) winner = i;
            }
            if (!winner) {
                // Nothing is due, so the task sleeps until the nearest next time. It then rechecks
                // navigation and picks again.
                auto earliest = schedules[0].next;
                for (const auto& s : schedules) earliest = std::min(earliest, s.next);
                sleeper.expires_at(earliest);
                co_await sleeper.async_wait(asio::use_awaitable);
                continue;
            }
            // The schedule advances before the action runs. A slow action therefore delays only
            // later ticks and never serves the same tick twice.
            schedules[*winner].served();
            // Calls the Task member that the row's member pointer names.
            co_await (this->*kTimers[*winner].action)();
        }
    }

private:
    // Until the navigation manager is seen running (client built) or disabled (never asked).
    void check_navigation() {
        // Once nav_ exists or nav is Disabled, this check stops. Any other status is looked at
        // again on the next pass.
        if (nav_ || nav_disabled_) return;
        switch (registry_->status(ServiceId::nav)) {
            case ServiceStatus::Running: nav_.emplace(rpc::Channel::lazy(ex_, addrs_.nav)); break;
            case ServiceStatus::Disabled: nav_disabled_ = true; break;
            default: break;
        }
    }

    template <typename Reply, typename Request>
    asio::awaitable<std::expected<Reply, rpc::Status>> call(const rpc::Channel& channel, const char* path,
                                                            const Request& request) {
        // Every call carries timing_.call_timeout as its deadline.
        co_return co_await rpc::call<Reply>(channel, path, request, rpc::CallOptions{.timeout = timing_.call_timeout});
    }

    asio::awaitable<void> poll_position() {
        auto reply = co_await call<msp::Position>(*msp_, "/zuv.msp.MspService/GetPosition", msp::GetDataRequest{});
        if (!reply) {
            core::log::warn(kLogTarget, "Telemetry: не удалось получить позицию: {}", reply.error().display());
            // A failed poll stores a default Position. The drone state then shows default
            // coordinates rather than the last known ones.
            reply = msp::Position{};
        }
        drone_->update([&](DroneState& s) {
            s.set_pos_x(reply->x());
            s.set_pos_y(reply->y());
            s.set_pos_z(reply->z());
        });
    }

    asio::awaitable<void> poll_flags() {
        auto reply = co_await call<msp::StatusEx>(*msp_, "/zuv.msp.MspService/GetStatusEx", msp::GetDataRequest{});
        // A failed call stores 0 for the flags, unlike poll_command, which keeps its last value.
        std::uint32_t flags = 0;
        if (reply) flags = reply->arming_flags();
        else core::log::warn(kLogTarget, "Telemetry: не удалось получить флаги: {}", reply.error().display());
        drone_->update([&](DroneState& s) { s.set_flags(flags); });
    }

    asio::awaitable<void> poll_command() {
        // Until nav is seen Running, this tick does nothing, although its schedule still advances.
        if (!nav_) co_return;
        auto reply = co_await call<nav::CurrentCommandResponse>(*nav_, "/zuv.nav.NavigationManager/GetCurrentCommand",
                                                                google::protobuf::Empty{});
        // A failure keeps the last command: the navigation manager's last word stays valid.
        if (!reply) {
            core::log::warn(kLogTarget, "Telemetry: не удалось получить команду: {}", reply.error().display());
            co_return;
        }
        drone_->update([&](DroneState& s) { s.set_command(reply->command()); });
    }

    asio::awaitable<void> copy_registry() {
        // Both values come from one registry read call, so they are taken together.
        auto [parts, board] = registry_->read([](const ObserverState& st) {
            return std::pair{api_parts(st), st.selected_board};
        });
        drone_->update([&](DroneState& s) {
            s.set_api_parts(parts);
            s.set_drone_model(board);
        });
        // Only co_return makes this function a coroutine, which it must be to match the action
        // type of TimerRow; it never suspends.
        co_return;
    }

    asio::awaitable<void> poll_rc() {
        auto reply = co_await call<msp::RC>(*msp_, "/zuv.msp.MspService/GetLastSendRC", msp::GetDataRequest{});
        if (!reply) {
            core::log::warn(kLogTarget, "Telemetry: не удалось получить последнюю RC-команду: {}", reply.error().display());
            // As with the position, a failure stores the default message, which has no RC
            // channels.
            reply = msp::RC{};
        }
        // Replaces the whole repeated field, so no channels from an earlier reply remain.
        drone_->update([&](DroneState& s) { *s.mutable_rc_channels() = reply->rc_channels(); });
    }

    struct TimerRow {
        // A pointer to a Timing member, so each row reads its period from whatever Timing the Task
        // holds.
        std::chrono::milliseconds Timing::*period_field;
        asio::awaitable<void> (Task::*action)();
        [[nodiscard]] Clock::duration period(const Timing& t) const { return t.*period_field; }
    };
    // In their order of creation.
    static constexpr std::array<TimerRow, 5> kTimers{{
        {&Timing::position, &Task::poll_position},
        {&Timing::flags, &Task::poll_flags},
        {&Timing::command, &Task::poll_command},
        {&Timing::registry, &Task::copy_registry},
        {&Timing::rc, &Task::poll_rc},
    }};

    asio::any_io_executor ex_;
    core::ServiceAddrs addrs_;
    std::shared_ptr<const Registry> registry_;
    std::shared_ptr<SharedDroneState> drone_;
    Timing timing_;
    // Empty until the msp wait in run ends. Built lazily, so no connection is required at that
    // point.
    std::optional<rpc::Channel> msp_;
    std::optional<rpc::Channel> nav_;
    // Set once nav is seen Disabled, which stops check_navigation from asking the registry again.
    bool nav_disabled_ = false;
};

}  // namespace

// Sets a bit for each service whose status is Running. Any other status, including Starting,
// leaves that bit clear.
std::uint32_t api_parts(const ObserverState& state) {
    std::uint32_t parts = 0;
    for (const auto& [id, bit] : kApiParts) {
        if (state.status(id) == ServiceStatus::Running) parts |= bit;
    }
    return parts;
}

asio::awaitable<void> run(core::ServiceAddrs addrs, std::shared_ptr<const Registry> registry,
                          std::shared_ptr<SharedDroneState> drone_state, Timing timing) {
    // The Task lives in this coroutine's frame, so it stays alive for as long as run is awaited.
    Task task(co_await asio::this_coro::executor, addrs, std::move(registry), std::move(drone_state), timing);
    co_await task.run();
}

}  // namespace zuv::observer::telemetry
