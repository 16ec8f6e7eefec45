#pragma once
// The service registry: each managed service's start status, the drone selection and its
// capabilities. From these it decides when a service may start, which services the drone rules
// out, and which fail together with a failed one.
//
// Every change happens under the registry's write lock and is published on the service's watch
// channel before the lock is released, so the statuses and the channels always agree. Waiters on
// a channel are woken later on their own executors, never inside the publishing operation. No
// operation suspends while it holds the lock, so a plain reader-writer mutex serves.

#include "core/watch.hpp"
#include "observer/capabilities.hpp"
#include "observer/service_table.hpp"

#include <array>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

namespace zuv::observer {

struct ObserverState {
    std::string selected_board;                  // board of the last selection
    std::optional<Capabilities> capabilities;    // absent until a drone is selected
    std::array<ServiceStatus, kServiceCount> statuses{};  // all Blocked
    bool drone_selected = false;

    [[nodiscard]] ServiceStatus status(ServiceId id) const { return statuses[index_of(id)]; }
};

using StatusReceiver = core::WatchReceiver<ServiceStatus>;

class Registry {
public:
    // A fresh registry: every service Blocked, no drone. Start-up runs the first promotion.
    Registry();

    // The first promotion at start-up: lets config through.
    void promote_initial();

    // Ready -> Starting; true when the status was Ready. Otherwise nothing changes.
    bool mark_starting(ServiceId id);
    // Starting -> Running, then a promotion pass. Returns the status found before; nothing
    // changes unless it was Starting.
    ServiceStatus mark_running(ServiceId id);
    // Failed whatever the status; spreads to every service (critical) or to the dependents.
    void mark_failed(ServiceId id);
    // Records the board and its capabilities, promotes, then disables what the drone rules out.
    void select_drone(const std::string& board);

    // Readers copy what they need under the read lock.
    [[nodiscard]] ObserverState snapshot() const;
    [[nodiscard]] ServiceStatus status(ServiceId id) const;
    [[nodiscard]] std::optional<Capabilities> capabilities() const;
    template <typename F>
    auto read(F&& f) const {
        std::shared_lock lock(mutex_);
        return f(static_cast<const ObserverState&>(state_));
    }

    // A copy of the service's status receiver, to wait on without the registry lock.
    [[nodiscard]] StatusReceiver status_receiver(ServiceId id) const { return channels_[index_of(id)].rx; }

private:
    // The passes; each runs with the write lock held.
    void publish(ServiceId id, ServiceStatus status);
    void promote_ready();
    void fail_dependents(ServiceId failed);
    [[nodiscard]] bool dependency_satisfied(ServiceId dep) const;

    mutable std::shared_mutex mutex_;
    ObserverState state_;
    // One channel per service. The stored receivers keep every channel open for the registry's
    // whole life, so a send never fails.
    struct Channel {
        core::WatchSender<ServiceStatus> tx;
        StatusReceiver rx;
    };
    std::array<Channel, kServiceCount> channels_;
};

}  // namespace zuv::observer
