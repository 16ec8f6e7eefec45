/*
 * Builds an io_context run by two worker threads, each marked in a thread-local flag. shutdown
 * tears it down in a fixed order: release the work guard, stop the context, join the workers, then
 * destroy the context with its pending tasks.
 */
#include "core/runtime.hpp"

#include <system_error>

namespace zuv::core {
namespace {
thread_local bool is_worker = false;
}

Runtime::Runtime()
    : io_(std::make_unique<boost::asio::io_context>(worker_threads)), work_(boost::asio::make_work_guard(*io_)) {}

std::expected<std::unique_ptr<Runtime>, std::string> Runtime::create() {
    std::unique_ptr<Runtime> rt(new Runtime);
    try {
        for (int i = 0; i < worker_threads; ++i) {
            rt->workers_.emplace_back([io = rt->io_.get()] {
                is_worker = true;
                io->run();
            });
        }
    } catch (const std::system_error& e) {
        return std::unexpected(std::string(e.what()));
    }
    return rt;
}

void Runtime::shutdown() {
    // io_ is null after the first shutdown, which makes later calls, including the destructor's,
    // do nothing.
    if (!io_) return;
    work_.reset();
    io_->stop();
    for (auto& t : workers_) t.join();
    workers_.clear();
    io_.reset();
}

bool Runtime::on_worker_thread() { return is_worker; }

}  // namespace zuv::core
