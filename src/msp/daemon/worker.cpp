/*
 * Runs the daemon thread. It builds a TCP or serial transmitter from the WorkerStart, reports the
 * result through init, then takes batches from the queue and serves them until the channel closes
 * or a stop is seen. Whatever is still queued is then failed, the transmitter is released, and
 * ended is sent last, so an awaiting stop() returns only once the link is closed.
 */
#include "msp/daemon/worker.hpp"

#include "core/log.hpp"
#include "msp/daemon/batch.hpp"
#include "msp/transmitters/serial.hpp"
#include "msp/transmitters/tcp.hpp"

namespace zuv::msp::daemon {
namespace {

constexpr std::string_view log_target = "zuv_api_msp::daemon";

core::Result<std::unique_ptr<transmitters::Transmitter>> create_transmitter(const WorkerStart& start) {
    if (const auto* tcp = std::get_if<TcpTransport>(&start.transport)) {
        auto t = transmitters::TcpTransmitter::connect(tcp->address, start.tcp, start.stopping);
        if (!t) {
            // A daemon stopped while it connects has nothing to report.
            if (!start.stopping->raised())
                core::log::error(log_target, "Не удалось создать TCP передатчик: {}", t.error().display());
            return std::unexpected(t.error());
        }
        core::log::info(log_target, "TCP: {}", tcp->address);
        return std::unique_ptr<transmitters::Transmitter>(std::move(*t));
    }
    // With TCP ruled out, serial is the variant's only other alternative.
    const auto& serial = std::get<SerialTransport>(start.transport);
    auto t = transmitters::SerialTransmitter::open(serial.port, serial.baud);
    if (!t) {
        core::log::error(log_target, "Не удалось создать Serial передатчик: {}", t.error().display());
        return std::unexpected(t.error());
    }
    core::log::info(log_target, "Serial: {} @ {} baud", serial.port, serial.baud);
    return std::unique_ptr<transmitters::Transmitter>(std::move(*t));
}

// Everything still queued when the daemon ends: GETs are told the daemon is stopping, SETs are
// dropped unsent.
void drain(std::vector<Command>& left) {
    for (auto& c : left) fail_command(c, "daemon останавливается");
}

}  // namespace

void worker(WorkerStart start) {
    core::log::debug(log_target, "Worker thread spawned, creating transmitter...");
    auto transmitter = create_transmitter(start);
    if (!transmitter) {
        // On failure nothing is served: the receiver is closed so later pushes fail, and the
        // commands it returns are discarded, their senders closing their waiters as they are
        // destroyed.
        start.init.send(std::unexpected(transmitter.error()));
        start.running->store(false);
        start.queue->close_receiver();
        start.ended.send(true);
        return;
    }
    start.init.send({});

    Link link{.transmitter = **transmitter, .scratch = {}, .decoder = {}, .frames = {}};
    link.scratch.reserve(512);
    std::vector<Command> batch;
    std::vector<Command> left;
    for (;;) {
        batch.clear();
        const auto wake = start.queue->take_batch(batch);
        if (wake == CommandQueue::Wake::closed) {
            core::log::debug(log_target, "Канал команд закрыт, daemon завершается");
            break;
        }
        if (wake == CommandQueue::Wake::stopped) break;
        // A stop can land between take_batch and this check, so running is tested to keep a
        // stopped daemon from serving the batch.
        if (!start.running->load()) {
            // Stopping: the command taken first is dropped unanswered, the rest are drained.
            batch.erase(batch.begin());
            left = std::move(batch);
            break;
        }
        serve_batch(link, batch);
    }

    // Closing the receiver first makes later pushes fail at once. What it returns is appended
    // after the earlier batch, which keeps arrival order.
    auto rest = start.queue->close_receiver();
    std::move(rest.begin(), rest.end(), std::back_inserter(left));
    drain(left);
    left.clear();
    core::log::debug(log_target, "MSP Daemon остановлен");
    // Released before ended is sent, so whoever awaits ended finds the link already closed.
    transmitter->reset();
    start.ended.send(true);
}

}  // namespace zuv::msp::daemon
