#pragma once
// Captures what the process logger writes to standard error while a test runs, with every level
// enabled, so tests can assert on exact log lines.

#include <gtest/gtest.h>

#include <string>

#include "core/log.hpp"

namespace zuv::test_support {

class LogCapture {
public:
    LogCapture() {
        core::log::init_logger("trace");
        testing::internal::CaptureStderr();
    }
    ~LogCapture() {
        if (!taken_) testing::internal::GetCapturedStderr();
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Ends the capture and returns everything written.
    std::string take() {
        taken_ = true;
        return testing::internal::GetCapturedStderr();
    }

private:
    bool taken_ = false;
};

inline std::size_t count_of(const std::string& haystack, const std::string& needle) {
    std::size_t n = 0;
    for (auto pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) ++n;
    return n;
}

}  // namespace zuv::test_support
