#pragma once
// A bounded wait for a condition that nothing signals: looked at every few milliseconds until it
// holds or the limit passes. The limit only ends a wait that is failing anyway, so the default
// lies far beyond anything a loaded machine adds to what the tests wait for.

#include <chrono>
#include <thread>

namespace zuv::test_support {

inline constexpr std::chrono::seconds kEventually{30};

template <typename F>
bool eventually(F condition, std::chrono::milliseconds limit = kEventually) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace zuv::test_support
