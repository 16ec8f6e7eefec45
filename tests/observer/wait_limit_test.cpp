// The start permission's real 20 s limit, measured once end to end.

#include "service_fixture.hpp"

#include <gtest/gtest.h>

namespace zuv::observer {
namespace {

using namespace std::chrono_literals;

class RealWaitLimit : public testing_support::ServiceFixture {};

TEST_F(RealWaitLimit, AWaitingServiceIsHeldTwentySeconds) {
    const auto start = std::chrono::steady_clock::now();
    auto vision = wait("vision");
    // Awaited well past the limit: load only makes the answer look later, and an answer held for
    // half a minute still fails.
    ASSERT_TRUE(run_until([&] { return vision->ended; }, 25s));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 20s) << "answered before its 20 s";
    EXPECT_EQ(testing_support::describe(*vision->answer), "4: превышено время ожидания для запуска");
    EXPECT_EQ(status(ServiceId::vision), ServiceStatus::Blocked);
}

}  // namespace
}  // namespace zuv::observer
