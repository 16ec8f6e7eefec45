#pragma once
// A two-thread runtime like a service's, for tests that drive coroutines from a test thread.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zuv::test_support {

class Runtime {
public:
    Runtime() : guard_(io_.get_executor()) {
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~Runtime() { stop(); }

    // Stops the loop and joins its threads; the tasks still pending go with the runtime.
    void stop() {
        guard_.reset();
        io_.stop();
        for (auto& t : threads_) {
            if (t.joinable()) t.join();
        }
    }
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::any_io_executor executor() { return io_.get_executor(); }

    // Starts a task that runs until the runtime goes.
    void spawn(boost::asio::awaitable<void> task) { boost::asio::co_spawn(io_, std::move(task), boost::asio::detached); }

    // Runs a coroutine to its end and returns its result; bounded in time.
    template <typename T>
    T run(boost::asio::awaitable<T> aw, std::chrono::seconds limit = std::chrono::seconds(20)) {
        auto promise = std::make_shared<std::promise<T>>();
        auto fut = promise->get_future();
        boost::asio::co_spawn(
            io_,
            [aw = std::move(aw), promise]() mutable -> boost::asio::awaitable<void> {
                promise->set_value(co_await std::move(aw));
            },
            boost::asio::detached);
        if (fut.wait_for(limit) != std::future_status::ready) throw std::runtime_error("coroutine did not finish in time");
        return fut.get();
    }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

}  // namespace zuv::test_support
