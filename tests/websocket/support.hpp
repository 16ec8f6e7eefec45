#pragma once
// Helpers of the bridge's tests: coroutines started on a test runtime and awaited with a bound,
// and bounded waits for conditions that nothing signals.

#include "support/eventually.hpp"
#include "support/test_runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>
#include <future>
#include <memory>

namespace zuv::websocket::testing {

using namespace std::chrono_literals;

// Starts `task` on `rt`; the future holds its result.
template <typename T>
std::future<T> start(test_support::Runtime& rt, boost::asio::awaitable<T> task) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    boost::asio::co_spawn(
        rt.executor(),
        [task = std::move(task), promise]() mutable -> boost::asio::awaitable<void> {
            promise->set_value(co_await std::move(task));
        },
        boost::asio::detached);
    return future;
}

using test_support::eventually;

}  // namespace zuv::websocket::testing
