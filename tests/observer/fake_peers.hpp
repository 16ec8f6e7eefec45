#pragma once
// Stand-ins for the MSP service and the navigation manager: the calls the telemetry makes, with
// answers, failures or silence chosen by the test, and a record of when each call came.

#include "rpc/method.hpp"

#include "msp.pb.h"
#include "nav.pb.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace zuv::observer::testing_support {

enum class Mode { answer, fail, hang };

class CallLog {
public:
    void record() {
        std::lock_guard lock(mutex_);
        times_.push_back(std::chrono::steady_clock::now());
    }
    [[nodiscard]] std::size_t count() const {
        std::lock_guard lock(mutex_);
        return times_.size();
    }
    [[nodiscard]] std::vector<std::chrono::steady_clock::time_point> times() const {
        std::lock_guard lock(mutex_);
        return times_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::chrono::steady_clock::time_point> times_;
};

struct FakeMsp {
    std::atomic<Mode> position_mode{Mode::answer};
    std::atomic<Mode> flags_mode{Mode::answer};
    std::atomic<Mode> rc_mode{Mode::answer};
    msp::Position position;
    msp::StatusEx status;
    msp::RC rc;
    CallLog position_calls, flags_calls, rc_calls;

    void fail_all() {
        position_mode = Mode::fail;
        flags_mode = Mode::fail;
        rc_mode = Mode::fail;
    }
    rpc::MethodTable methods();
};

struct FakeNav {
    std::atomic<Mode> mode{Mode::answer};
    std::string command;  // set before the server starts
    CallLog calls;

    rpc::MethodTable methods();
};

}  // namespace zuv::observer::testing_support
