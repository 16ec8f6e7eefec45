#pragma once
// The asynchronous runtime of one service: one io_context run by exactly two worker threads.
// The thread that built it only waits; the service's tasks run on the workers.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <expected>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zuv::core {

class Runtime {
public:
    static constexpr int worker_threads = 2;

    // Fails with the system's text when the workers cannot be started.
    static std::expected<std::unique_ptr<Runtime>, std::string> create();

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime() { shutdown(); }

    boost::asio::io_context::executor_type executor() { return io_->get_executor(); }

    // Runs `task` on the workers and blocks the calling thread until it completes.
    template <typename T>
    T block_on(boost::asio::awaitable<T> task) {
        std::promise<T> done;
        auto result = done.get_future();
        boost::asio::co_spawn(*io_, std::move(task), [&done](std::exception_ptr e, T value) {
            if (e)
                done.set_exception(e);
            else
                done.set_value(std::move(value));
        });
        return result.get();
    }

    // Stops the workers and joins them, then destroys every task still on the runtime: each one
    // is dropped at its current wait point, and what it holds (servers, sockets, clients) goes
    // with it. Idempotent.
    void shutdown();

    // True on a worker thread of any runtime: such a thread must never block on another one.
    static bool on_worker_thread();

private:
    Runtime();
    std::unique_ptr<boost::asio::io_context> io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::vector<std::thread> workers_;
};

}  // namespace zuv::core
