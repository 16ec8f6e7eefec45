/*
 * Hands commands from coroutine producers to the daemon thread under one mutex. Up to capacity_
 * commands sit in queued_. Beyond that, or while others already wait, a producer parks in waiting_
 * with a one-shot signal: take_batch answers true when it admits the command, and close_receiver
 * answers false. The daemon blocks in take_batch until commands arrive, all senders are released
 * or a stop is requested.
 */
#include "msp/daemon/command_queue.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace zuv::msp::daemon {

boost::asio::awaitable<bool> CommandQueue::push(Command command) {
    auto room = std::make_shared<OneShot<bool>>();
    {
        std::lock_guard lock(mutex_);
        if (receiver_gone_) co_return false;
        // Entering directly only while nobody waits keeps producers in arrival order.
        if (queued_.size() < capacity_ && waiting_.empty()) {
            queued_.push_back(std::move(command));
            wake_.notify_one();
            co_return true;
        }
        waiting_.push_back(Waiting{std::move(command), room});
    }
    auto outcome = co_await room->async_wait(boost::asio::use_awaitable);
    if (outcome.end == OneShot<bool>::End::value) co_return *outcome.value;
    // Cancelled while waiting: withdraw the command unless the daemon has already taken it.
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(waiting_.begin(), waiting_.end(), [&](const Waiting& w) { return w.room == room; });
    // Absent here means the daemon side has already removed it from waiting_.
    if (it == waiting_.end()) co_return true;
    waiting_.erase(it);
    co_return false;
}

void CommandQueue::add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
}

void CommandQueue::release_sender() {
    std::lock_guard lock(mutex_);
    // The last release wakes the daemon so that take_batch can report closed.
    if (--senders_ == 0) wake_.notify_one();
}

void CommandQueue::request_stop() {
    std::lock_guard lock(mutex_);
    stop_requested_ = true;
    wake_.notify_one();
}

CommandQueue::Wake CommandQueue::take_batch(std::vector<Command>& batch) {
    std::vector<std::shared_ptr<OneShot<bool>>> admitted;
    {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return !queued_.empty() || senders_ == 0 || stop_requested_; });
        // Queued commands are still served after a stop request; only an empty queue ends the wait
        // with closed or stopped.
        if (queued_.empty()) return senders_ == 0 ? Wake::closed : Wake::stopped;
        for (auto& c : queued_) batch.push_back(std::move(c));
        queued_.clear();
        // Room has been made: producers that were waiting get in, in their order, and join this batch.
        for (auto& w : waiting_) {
            batch.push_back(std::move(w.command));
            admitted.push_back(std::move(w.room));
        }
        waiting_.clear();
    }
    // Producers are signalled outside the lock, after their commands are already in the batch.
    for (auto& room : admitted) room->send(true);
    return Wake::commands;
}

std::vector<Command> CommandQueue::close_receiver() {
    std::vector<Command> left;
    std::deque<Waiting> refused;
    {
        std::lock_guard lock(mutex_);
        receiver_gone_ = true;
        for (auto& c : queued_) left.push_back(std::move(c));
        queued_.clear();
        refused.swap(waiting_);
    }
    for (auto& w : refused) w.room->send(false);
    return left;
}

}  // namespace zuv::msp::daemon
