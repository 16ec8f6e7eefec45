#pragma once
// A mutex for coroutines: waiters queue in arrival order and hold no thread while they wait.
// Safe to use from several threads of one runtime.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace zuv::config {

class AsyncMutex {
public:
    explicit AsyncMutex(boost::asio::any_io_executor executor) : slot_(std::move(executor), 1) {}

    class Guard {
    public:
        explicit Guard(AsyncMutex* owner) : owner_(owner) {}
        Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (owner_ != nullptr) owner_->slot_.try_receive([](boost::system::error_code) {});
        }

    private:
        AsyncMutex* owner_;
    };

    // Completes once the mutex is ours; the guard releases it. A cancelled wait takes nothing.
    boost::asio::awaitable<Guard> lock() {
        co_await slot_.async_send(boost::system::error_code{}, boost::asio::use_awaitable);
        co_return Guard(this);
    }

private:
    // Holding the mutex is holding the channel's one buffered message.
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
};

}  // namespace zuv::config
