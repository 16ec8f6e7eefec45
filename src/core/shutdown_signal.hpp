#pragma once
// Process-wide shutdown events: Ctrl-C (SIGINT), Ctrl-\ (SIGQUIT, "ctrl-break"), a closed terminal
// (SIGHUP, "ctrl-close") and a service manager's stop (SIGTERM). Every event reaches every
// subscription alive in the process, so one Ctrl-C stops every service running in it.
//
// Our handlers are installed with the first subscription and stay for the life of the process, so
// a signal that comes while a service tears down finds them too. The handler ours replaced (the
// Python interpreter's, in the module) still gets each signal while no subscription is alive: the
// program stays interruptible once its services have ended. While subscriptions are alive it gets
// only the signals the program asked for (`pass_shutdown_signal_on`); otherwise a service stopped
// by Ctrl-C would end in KeyboardInterrupt, and one stopped by SIGTERM would take the process with it.

#include <array>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

namespace zuv::core {

inline constexpr std::array<int, 4> shutdown_signals{SIGINT, SIGQUIT, SIGHUP, SIGTERM};

// The event names: "SIGINT", "ctrl-break", "ctrl-close", "SIGTERM"; empty for other signals.
std::string_view shutdown_event_name(int signo);

class ShutdownSubscription {
public:
    using Callback = std::function<void(std::string_view event)>;

    ShutdownSubscription() = default;
    ShutdownSubscription(ShutdownSubscription&& other) noexcept
        : id_(std::exchange(other.id_, 0)), received_(std::move(other.received_)) {}
    ShutdownSubscription& operator=(ShutdownSubscription&& other) noexcept;
    ShutdownSubscription(const ShutdownSubscription&) = delete;
    ShutdownSubscription& operator=(const ShutdownSubscription&) = delete;
    ~ShutdownSubscription() { reset(); }

    // Ends the subscription; once this returns, the callback is not called again.
    void reset();
    explicit operator bool() const { return id_ != 0; }

    // The first event this subscription has received; empty until one comes. Every subscription
    // alive when an event comes is marked before any callback runs, so whatever one callback sets
    // in motion (a peer service stopping, say) finds the others marked already.
    std::string_view received() const;

private:
    friend ShutdownSubscription subscribe_shutdown(Callback on_event);
    ShutdownSubscription(std::uint64_t id, std::shared_ptr<const std::atomic<int>> received)
        : id_(id), received_(std::move(received)) {}
    std::uint64_t id_ = 0;
    std::shared_ptr<const std::atomic<int>> received_;  // the signal number, 0 while none
};

// Calls `on_event` with the event's name, on a thread of its own, for every shutdown event that
// arrives after this returns. A shutdown signal already waiting for the calling thread (sent to it
// while it blocks the signal) counts as arriving now: it is taken, this subscription has received
// it when this returns, and every subscription gets it. If the handlers cannot be installed the
// process ends: a service that could not be stopped must not run.
[[nodiscard]] ShutdownSubscription subscribe_shutdown(ShutdownSubscription::Callback on_event);

// Whether `signo` also goes on to the handler ours replaced while subscriptions are alive; by
// default it does only while none is. The module sets it for a signal that the Python program
// handles itself, so that the launcher hears of a signal that stops its services. A signal that
// the process sends to one of its own threads (the launcher handing a stop on) is not passed back.
void pass_shutdown_signal_on(int signo, bool while_subscribed);

// How many shutdown events the process has raised so far; events are numbered from 1 in order.
std::uint64_t shutdown_events_so_far();

// Whether the program's own handler (one that `pass_shutdown_signal_on` let through) has heard of a
// shutdown event numbered after `since`. Such a program hands the signal on to the threads that run
// its services (the launcher does), which may not have received it yet.
bool program_heard_shutdown_since(std::uint64_t since);

// While alive, the calling thread takes the shutdown signals that it blocks, so that one sent to
// this very thread (pthread_kill, as the launcher does) reaches the service that the thread runs
// instead of waiting until the thread unblocks it. Made and destroyed on the same thread, which
// gets its old mask back.
class ShutdownSignalsUnblocked {
public:
    ShutdownSignalsUnblocked();
    ~ShutdownSignalsUnblocked();
    ShutdownSignalsUnblocked(const ShutdownSignalsUnblocked&) = delete;
    ShutdownSignalsUnblocked& operator=(const ShutdownSignalsUnblocked&) = delete;

    // Whether the thread blocked any shutdown signal: then signals reach it only when someone
    // hands them to it.
    [[nodiscard]] bool were_blocked() const { return any_; }

private:
    sigset_t unblocked_{};
    bool any_ = false;
};

}  // namespace zuv::core
