#pragma once
// The observer's record of the drone, kept current by the telemetry task and served by
// GetDroneState. Readers copy it whole; a writer assigns the fields of one action together.
// The lock is never held across a suspension, so a plain reader-writer mutex serves.

#include "observer.pb.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace zuv::observer {

class SharedDroneState {
public:
    [[nodiscard]] DroneState copy() const {
        std::shared_lock lock(mutex_);
        return state_;
    }

    template <typename F>
    void update(F&& f) {
        std::unique_lock lock(mutex_);
        std::forward<F>(f)(state_);
    }

private:
    mutable std::shared_mutex mutex_;
    DroneState state_;
};

}  // namespace zuv::observer
