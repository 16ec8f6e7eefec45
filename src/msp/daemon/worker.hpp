#pragma once
// The body of the daemon thread: creates the transmitter, then serves batches until the command
// channel closes or the daemon is stopped, then answers what is left and releases the link.

#include <atomic>
#include <memory>

#include "msp/daemon/daemon.hpp"
#include "msp/daemon/command_queue.hpp"

namespace zuv::msp::daemon {

struct WorkerStart {
    TransportConfig transport;
    transmitters::TcpTimings tcp;
    std::shared_ptr<CommandQueue> queue;
    std::shared_ptr<std::atomic<bool>> running;
    std::shared_ptr<const transmitters::Interrupt> stopping;  // raised with running cleared
    Sender<core::Result<void>> init;  // the transmitter is ready, or why not
    Sender<bool> ended;               // sent last, just before the thread returns
};

void worker(WorkerStart start);

}  // namespace zuv::msp::daemon
