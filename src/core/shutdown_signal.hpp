#pragma once
// Process-wide shutdown events: Ctrl-C (SIGINT), Ctrl-\ (SIGQUIT, "ctrl-break"), a closed terminal
// (SIGHUP, "ctrl-close") and a service manager's stop (SIGTERM). Every event reaches every
// subscription alive in the process, so one Ctrl-C stops every service running in it.
//
// The process's own handlers (the Python interpreter's, in the module) stay in charge while
// nobody is subscribed: ours are installed with the first subscription and the previous ones put
// back when the last subscription ends.

#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>

namespace zuv::core {

// The event names: "SIGINT", "ctrl-break", "ctrl-close", "SIGTERM"; empty for other signals.
std::string_view shutdown_event_name(int signo);

class ShutdownSubscription {
public:
    using Callback = std::function<void(std::string_view event)>;

    ShutdownSubscription() = default;
    ShutdownSubscription(ShutdownSubscription&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
    ShutdownSubscription& operator=(ShutdownSubscription&& other) noexcept;
    ShutdownSubscription(const ShutdownSubscription&) = delete;
    ShutdownSubscription& operator=(const ShutdownSubscription&) = delete;
    ~ShutdownSubscription() { reset(); }

    // Ends the subscription; once this returns, the callback is not called again.
    void reset();
    explicit operator bool() const { return id_ != 0; }

private:
    friend ShutdownSubscription subscribe_shutdown(Callback on_event);
    explicit ShutdownSubscription(std::uint64_t id) : id_(id) {}
    std::uint64_t id_ = 0;
};

// Calls `on_event` with the event's name, on a thread of its own, for every shutdown event that
// arrives after this returns. If the handlers cannot be installed the process ends: a service
// that could not be stopped must not run.
[[nodiscard]] ShutdownSubscription subscribe_shutdown(ShutdownSubscription::Callback on_event);

}  // namespace zuv::core
