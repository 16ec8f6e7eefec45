#pragma once
// A watch channel: one sender publishes a value, any number of receivers see the latest one.
// The channel keeps only the latest value and a change counter; every send wakes every receiver
// that waits for a change. Sending never waits and never runs a receiver's reaction: woken
// receivers resume on their own executors later, so a sender may publish while it holds a lock.
//
// Thread-safe: senders and receivers may live on different threads. A receiver object itself is
// used by one task at a time (copy it to hand it to another task).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace zuv::core {

namespace detail {

// One waiting receiver's wake-up: a one-slot channel, so a wake-up sent before the receiver
// starts to wait is kept, and a second one while the first is pending is redundant.
using WatchWakeup = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

template <typename T>
struct WatchShared {
    explicit WatchShared(T initial) : value(std::move(initial)) {}

    std::mutex mutex;
    T value;
    std::uint64_t version = 0;
    std::vector<std::weak_ptr<WatchWakeup>> waiters;
};

}  // namespace detail

template <typename T>
class WatchReceiver {
public:
    explicit WatchReceiver(std::shared_ptr<detail::WatchShared<T>> shared)
        : shared_(std::move(shared)), seen_(version()) {}

    // A copy sees the same value and has seen the same changes, and waits on its own.
    WatchReceiver(const WatchReceiver& other) : shared_(other.shared_), seen_(other.seen_) {}
    WatchReceiver& operator=(const WatchReceiver& other) {
        if (this != &other) {
            shared_ = other.shared_;
            seen_ = other.seen_;
            wakeup_.reset();
        }
        return *this;
    }
    WatchReceiver(WatchReceiver&&) noexcept = default;
    WatchReceiver& operator=(WatchReceiver&&) noexcept = default;
    ~WatchReceiver() = default;

    // The latest value, without marking it seen.
    [[nodiscard]] T borrow() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->value;
    }

    // The latest value, marked seen: `changed` then waits for the next send.
    T borrow_and_update() {
        std::lock_guard lock(shared_->mutex);
        seen_ = shared_->version;
        return shared_->value;
    }

    [[nodiscard]] bool has_changed() const { return version() != seen_; }

    // Completes once a value has been sent that this receiver has not seen yet (at once when one
    // already has), and marks it seen. Cancellable through the awaiting coroutine.
    boost::asio::awaitable<void> changed() {
        if (!wakeup_) wakeup_ = std::make_shared<detail::WatchWakeup>(co_await boost::asio::this_coro::executor, 1);
        bool registered = false;
        for (;;) {
            {
                std::lock_guard lock(shared_->mutex);
                if (shared_->version != seen_) {
                    seen_ = shared_->version;
                    co_return;
                }
                // Registered under the lock that `send` takes, so no send can slip in between
                // the check above and the registration unnoticed.
                if (!registered) {
                    auto& waiters = shared_->waiters;
                    std::erase_if(waiters, [](const auto& w) { return w.expired(); });
                    if (std::ranges::none_of(waiters, [&](const auto& w) { return w.lock() == wakeup_; })) {
                        waiters.push_back(wakeup_);
                    }
                    registered = true;
                }
            }
            // Cancellation ends the wait with operation_aborted, as any awaited operation does.
            co_await wakeup_->async_receive(boost::asio::use_awaitable);
        }
    }

private:
    [[nodiscard]] std::uint64_t version() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->version;
    }

    std::shared_ptr<detail::WatchShared<T>> shared_;
    std::uint64_t seen_;
    std::shared_ptr<detail::WatchWakeup> wakeup_;
};

template <typename T>
class WatchSender {
public:
    explicit WatchSender(std::shared_ptr<detail::WatchShared<T>> shared) : shared_(std::move(shared)) {}

    // Replaces the value and wakes every waiting receiver. Never waits.
    void send(T value) const {
        std::lock_guard lock(shared_->mutex);
        shared_->value = std::move(value);
        ++shared_->version;
        auto& waiters = shared_->waiters;
        std::erase_if(waiters, [](const auto& w) { return w.expired(); });
        for (const auto& w : waiters) {
            if (auto wakeup = w.lock()) wakeup->try_send(boost::system::error_code{});
        }
    }

    [[nodiscard]] T current() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->value;
    }

    [[nodiscard]] WatchReceiver<T> subscribe() const { return WatchReceiver<T>(shared_); }

private:
    std::shared_ptr<detail::WatchShared<T>> shared_;
};

template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
    auto shared = std::make_shared<detail::WatchShared<T>>(std::move(initial));
    return {WatchSender<T>(shared), WatchReceiver<T>(shared)};
}

}  // namespace zuv::core
