#pragma once
// A mutex for coroutines: waiters queue in arrival order (first come, first served) and hold no
// thread while they wait. Safe to use from several threads of one runtime.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <expected>
#include <utility>

namespace zuv::core {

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

    // Completes once the mutex is ours; the guard releases it. A cancelled wait takes nothing
    // and completes with the cancellation's error code.
    boost::asio::awaitable<std::expected<Guard, boost::system::error_code>> lock() {
        auto [ec] = co_await slot_.async_send(boost::system::error_code{},
                                              boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec) co_return std::unexpected(ec);
        co_return Guard(this);
    }

private:
    // Holding the mutex is holding the channel's one buffered message; queued senders are
    // served in the order they arrived.
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
};

}  // namespace zuv::core
