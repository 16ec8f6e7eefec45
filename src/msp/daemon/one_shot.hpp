#pragma once
// A one-shot rendezvous between a plain thread and an asynchronous waiter. The producer side may
// run on any thread; the waiter's completion always runs on the waiter's own executor, never on
// the producer's thread. The first of value, close, expiry or cancellation wins; the rest are
// ignored, so a late value after a deadline is simply dropped. A producer that is about to act on
// the waiter's behalf claims the rendezvous first: from then on expiry no longer ends it, so a
// waiter is never told "too late" about something that then happens anyway.
//
// A runtime may go while a waiter is parked here (a service stopped at any wait point). The waiter
// goes with it, as the runtime's own pending operations do, and the rendezvous is cut off: a
// producer that comes later drops its value and touches nothing of the runtime.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace zuv::msp::daemon {

// What a runtime must end when it goes: a rendezvous with a waiter of that runtime parked in it.
class Parked {
public:
    virtual ~Parked() = default;
    // The runtime is going: destroys the parked waiter and refuses every later outcome.
    virtual void cut_off() = 0;
};

// The rendezvous that hold a waiter of one runtime, kept per runtime (an Asio service of its
// execution context), so that the runtime's shutdown cuts them off before anything of it is gone.
class ParkedWaiters : public boost::asio::execution_context::service {
public:
    using key_type = ParkedWaiters;
    static inline boost::asio::execution_context::id id;

    explicit ParkedWaiters(boost::asio::execution_context& context) : service(context) {}

    void park(Parked* rendezvous, std::weak_ptr<Parked> owner) {
        std::lock_guard lock(mutex_);
        parked_.insert_or_assign(rendezvous, std::move(owner));
    }
    void unpark(Parked* rendezvous) {
        std::lock_guard lock(mutex_);
        parked_.erase(rendezvous);
    }

private:
    // One at a time and without the lock: ending a waiter can end others (a thread that it owns
    // is joined and answers its own waiters), which unpark themselves meanwhile.
    void shutdown() override {
        for (;;) {
            std::shared_ptr<Parked> next;
            {
                std::lock_guard lock(mutex_);
                if (parked_.empty()) return;
                next = parked_.begin()->second.lock();
                parked_.erase(parked_.begin());
            }
            if (next) next->cut_off();
        }
    }

    std::mutex mutex_;
    std::unordered_map<Parked*, std::weak_ptr<Parked>> parked_;
};

template <typename T>
class OneShot : public Parked, public std::enable_shared_from_this<OneShot<T>> {
public:
    enum class End { value, closed, expired, cancelled };
    struct Outcome {
        End end;
        std::optional<T> value;
    };
    using Signature = void(Outcome);

    // Each returns whether it was the first to complete the rendezvous.
    bool send(T value) { return finish(Outcome{End::value, std::move(value)}); }
    bool close() { return finish(Outcome{End::closed, std::nullopt}); }
    // Does nothing once the rendezvous is claimed.
    bool expire() { return finish(Outcome{End::expired, std::nullopt}); }

    // False when the rendezvous has already ended (the waiter expired or gave up); the producer
    // then withdraws what it was about to do.
    bool claim() {
        std::lock_guard lock(mutex_);
        if (done_) return false;
        claimed_ = true;
        return true;
    }

    // Waits for the outcome. Supports per-operation cancellation (the outcome is then `cancelled`).
    template <typename Token>
    auto async_wait(Token&& token) {
        return boost::asio::async_initiate<Token, Signature>(
            [self = this->shared_from_this()](auto handler) { self->start(std::move(handler)); }, token);
    }

private:
    // The waiter's completion handler with the executor it must run on. (Kept in an optional and
    // never move-assigned: any_completion_handler's move assignment recurses in this Boost.)
    struct Handler {
        boost::asio::any_completion_handler<Signature> handler;
        boost::asio::any_io_executor executor;
    };

    template <typename H>
    void start(H h) {
        boost::asio::any_io_executor executor = boost::asio::get_associated_executor(h);
        auto& waiters = boost::asio::use_service<ParkedWaiters>(
            boost::asio::query(executor, boost::asio::execution::context));
        Handler handler{boost::asio::any_completion_handler<Signature>(std::move(h)), std::move(executor)};
        // The wrapper keeps a cancellation state of its own in the waiter's slot: our handler
        // goes into the wrapper's slot, never the waiter's, or it would destroy that state.
        auto slot = boost::asio::get_associated_cancellation_slot(handler.handler);
        std::unique_lock lock(mutex_);
        if (outcome_) {
            Outcome outcome = std::move(*outcome_);
            outcome_.reset();
            deliver(std::move(handler), std::move(outcome));  // on the waiter's own runtime
            return;
        }
        if (slot.is_connected()) {
            slot.assign([weak = this->weak_from_this()](boost::asio::cancellation_type) {
                if (auto self = weak.lock()) self->finish(Outcome{End::cancelled, std::nullopt});
            });
        }
        handler_.emplace(std::move(handler));
        waiters_ = &waiters;
        waiters.park(this, this->weak_from_this());
    }

    bool finish(Outcome outcome) {
        std::lock_guard lock(mutex_);
        if (done_ || (claimed_ && outcome.end == End::expired)) return false;
        done_ = true;
        if (handler_) {
            // Handed to the runtime while still parked: the runtime's shutdown, which cuts this
            // rendezvous off under the same lock, cannot have begun to take its services down.
            deliver(std::move(*handler_), std::move(outcome));
            handler_.reset();
            std::exchange(waiters_, nullptr)->unpark(this);
        } else {
            outcome_ = std::move(outcome);
        }
        return true;
    }

    void cut_off() override {
        std::optional<Handler> gone;
        {
            std::lock_guard lock(mutex_);
            done_ = true;
            waiters_ = nullptr;
            gone.swap(handler_);
        }
        // Destroyed outside the lock: the waiter's frame goes with it, and what it owns may end
        // other rendezvous, even this one's producer.
    }

    // Never runs the handler inline: the producer may be another thread, or a cancellation
    // signal that is still being emitted.
    static void deliver(Handler handler, Outcome outcome) {
        auto executor = handler.executor;
        boost::asio::post(executor, [h = std::move(handler.handler), outcome = std::move(outcome)]() mutable {
            boost::asio::get_associated_cancellation_slot(h).clear();
            std::move(h)(std::move(outcome));
        });
    }

    std::mutex mutex_;
    bool done_ = false;
    bool claimed_ = false;
    std::optional<Outcome> outcome_;  // completed before anyone waited
    std::optional<Handler> handler_;
    ParkedWaiters* waiters_ = nullptr;  // where the waiter is parked, while it is
};

// The producing end of a OneShot: closes it when dropped without a value, so a waiter learns that
// no value will come.
template <typename T>
class Sender {
public:
    explicit Sender(std::shared_ptr<OneShot<T>> slot) : slot_(std::move(slot)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            drop();
            slot_ = std::move(other.slot_);
        }
        return *this;
    }
    ~Sender() { drop(); }

    // See OneShot::claim; false too when the value has already been given.
    bool claim() { return slot_ && slot_->claim(); }

    // False when the waiter is gone (timed out or cancelled); the value is then dropped.
    bool send(T value) {
        if (!slot_) return false;
        return std::exchange(slot_, nullptr)->send(std::move(value));
    }

private:
    void drop() {
        if (slot_) std::exchange(slot_, nullptr)->close();
    }
    std::shared_ptr<OneShot<T>> slot_;
};

}  // namespace zuv::msp::daemon
