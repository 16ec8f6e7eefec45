#pragma once
// The bounded command channel between any number of asynchronous producers and the one daemon
// thread. A producer that finds it full waits for room asynchronously (its thread stays free),
// first come first served; the daemon thread alone blocks, waiting for work.

#include <boost/asio/awaitable.hpp>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "msp/daemon/command.hpp"

namespace zuv::msp::daemon {

class CommandQueue {
public:
    explicit CommandQueue(std::size_t capacity) : capacity_(capacity) {}

    // Queues the command, waiting for room while the queue is full. False when the receiving
    // thread is gone (or the wait was cancelled); the command is then dropped.
    boost::asio::awaitable<bool> push(Command command);

    // Producer handles: the channel is closed for the receiver once every handle is released.
    void add_sender();
    void release_sender();

    enum class Wake { commands, closed, stopped };
    // Blocks until there is work: takes every queued command (and those of waiting producers)
    // into `batch`, in arrival order. `closed` when every sender is gone and nothing is left;
    // `stopped` after request_stop with nothing left.
    Wake take_batch(std::vector<Command>& batch);
    // Wakes the receiver even though senders remain.
    void request_stop();
    // The receiver goes away: later pushes fail at once; returns what was still queued.
    std::vector<Command> close_receiver();

private:
    struct Waiting {
        Command command;
        std::shared_ptr<OneShot<bool>> room;
    };

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Command> queued_;
    std::deque<Waiting> waiting_;
    std::size_t capacity_;
    std::size_t senders_ = 0;
    bool receiver_gone_ = false;
    bool stop_requested_ = false;
};

}  // namespace zuv::msp::daemon
