#pragma once
// The TCP transmitter: one connection to the flight controller, re-established when a write fails.

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "msp/transmitters/fd.hpp"
#include "msp/transmitters/socket_address.hpp"
#include "msp/transmitters/transmitter.hpp"

namespace zuv::msp::transmitters {

using std::chrono::milliseconds;

struct TcpTimings {
    struct Attempt {
        milliseconds connect;
        milliseconds pause_after_failure;
    };
    milliseconds first_connect{2000};
    std::array<Attempt, 3> reconnect{{{milliseconds(500), milliseconds(500)},
                                      {milliseconds(500), milliseconds(700)},
                                      {milliseconds(700), milliseconds(1100)}}};
    // A reply is read until it is complete or this much time has passed since the request.
    milliseconds reply{300};
    // Stale input left by an earlier exchange is discarded before each request, within these bounds,
    // so a peer that streams without pause cannot hold the link.
    milliseconds drain_time{50};
    std::size_t drain_bytes = 64 * 1024;
    // A write that cannot make progress for this long fails (and reconnects).
    milliseconds write{2000};
    // How the reconnection waits between attempts; tests replace it to act between attempts.
    std::function<void(milliseconds)> pause;
};

class TcpTransmitter final : public Transmitter {
public:
    // Parses the address, connects, and on failure runs the reconnection schedule once. Once
    // `interrupt` is raised, connecting (now or in a later reconnection) fails at once.
    static core::Result<std::unique_ptr<TcpTransmitter>> connect(std::string_view address, TcpTimings timings = {},
                                                                 std::shared_ptr<const Interrupt> interrupt = nullptr);

    core::Result<codec::Bytes> transact(std::span<const std::uint8_t> frame, const ReplyWatch& complete) override;
    // Also reconnects and writes once more when the write fails, so commands are not lost until
    // a later request happens to reconnect. The reconnection makes a single attempt without a
    // pause: while the flight controller is away, a burst of commands must not hold the daemon
    // thread for the whole schedule each; the next request runs the full schedule.
    core::Result<void> send(std::span<const std::uint8_t> frame) override;

    const SocketAddress& peer() const { return peer_; }
    // The connected socket, for inspection (options, peer); it changes after a reconnection.
    int native_handle() const { return socket_.get(); }

private:
    TcpTransmitter(SocketAddress peer, UniqueFd socket, TcpTimings timings, std::shared_ptr<const Interrupt> interrupt)
        : peer_(peer), socket_(std::move(socket)), timings_(std::move(timings)), interrupt_(std::move(interrupt)) {}

    enum class Schedule { full, one_attempt };
    core::Result<UniqueFd> reconnect(Schedule schedule);
    core::Result<void> write_or_reconnect(std::span<const std::uint8_t> frame, Schedule schedule);
    void drain_stale_input();

    SocketAddress peer_;
    UniqueFd socket_;
    TcpTimings timings_;
    std::shared_ptr<const Interrupt> interrupt_;
};

}  // namespace zuv::msp::transmitters
