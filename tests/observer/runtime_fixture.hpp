#pragma once
#include "support/test_runtime.hpp"
// A two-thread runtime like a service's, and a bounded wait for a condition.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zuv::observer::testing_support {

using zuv::test_support::Runtime;

// Looks at `pred` every few milliseconds until it holds or `bound` has passed.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds bound = std::chrono::seconds(5)) {
    const auto until = std::chrono::steady_clock::now() + bound;
    for (;;) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace zuv::observer::testing_support
