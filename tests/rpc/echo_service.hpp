#pragma once
// The echo service of the gRPC tests, served by the in-process tests and by the test server
// that the Python peers talk to.

#include "echo.pb.h"
#include "rpc/method.hpp"

#include <atomic>

namespace zuv::rpc::testing {

inline constexpr const char* kEchoPath = "/zuv.test.EchoService/Echo";
inline constexpr const char* kStatsPath = "/zuv.test.EchoService/Stats";

struct EchoCounters {
    std::atomic<int> started{0};
    std::atomic<int> cancelled{0};
    std::atomic<int> finished{0};
};

MethodTable echo_methods(std::shared_ptr<EchoCounters> counters);

}  // namespace zuv::rpc::testing
