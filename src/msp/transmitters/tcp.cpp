/*
 * Keeps one TCP connection to a numeric peer address and runs request/reply exchanges over it.
 * connect() tries once within first_connect, then falls back to the reconnect schedule; any later
 * failed write replaces socket_ with a fresh connection from reconnect() and writes again. Each
 * transact() first discards stale input, then writes, then reads until the ReplyWatch reports
 * completion, the byte cap is reached or the reply deadline passes. A raised Interrupt ends
 * connecting and pausing with the "link is stopping" error instead of a system error.
 */
#include "msp/transmitters/tcp.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <thread>

#include "core/log.hpp"

namespace zuv::msp::transmitters {
namespace {

constexpr std::string_view log_target = "zuv_api_msp::transmitters::tcp";
// Reply bytes kept per exchange at most; a reply frame is far smaller.
constexpr std::size_t max_reply_bytes = 64 * 1024;

constexpr std::string_view stopped_text = "the link is stopping";

// Nonblocking connect bounded by timeout: an immediate success returns at once, while EINPROGRESS
// waits for writability, and SO_ERROR then tells whether the attempt actually succeeded (e.g. was
// refused), since writability only means it finished.
core::Result<UniqueFd> connect_within(const SocketAddress& peer, milliseconds timeout, const Interrupt* interrupt) {
    UniqueFd fd(::socket(peer.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return std::unexpected(system_error(errno));
    if (::connect(fd.get(), peer.get(), peer.length) != 0) {
        if (errno != EINPROGRESS) return std::unexpected(system_error(errno));
        switch (wait_ready(fd.get(), true, timeout, interrupt)) {
            case Ready::yes: break;
            case Ready::timeout: return std::unexpected(system_error(ETIMEDOUT));
            case Ready::failed: return std::unexpected(system_error(errno));
            case Ready::interrupted: return core::fail(std::string(stopped_text));
        }
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return std::unexpected(system_error(errno));
        if (err != 0) return std::unexpected(system_error(err));
    }
    return fd;
}

// Every connection gets the same options: requests go out at once (no Nagle delay), and reads are
// bounded by the reply time-out.
core::Result<void> configure(int fd, milliseconds reply_timeout) {
    const int one = 1;
    // Splits milliseconds into seconds and microseconds: the default 300 gives 0 s and 300000 µs,
    // and 2500 gives 2 s and 500000 µs.
    timeval tv{.tv_sec = static_cast<time_t>(reply_timeout.count() / 1000),
               .tv_usec = static_cast<suseconds_t>((reply_timeout.count() % 1000) * 1000)};
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return std::unexpected(system_error(errno));
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) return std::unexpected(system_error(errno));
    return {};
}

// False when the link is stopping.
bool pause_thread(const TcpTimings& timings, const Interrupt* interrupt, milliseconds duration) {
    // With the injected pause the interrupt is checked only after the pause returns, so a stop
    // raised during it is still reported.
    if (timings.pause) {
        timings.pause(duration);
        return !interrupt || !interrupt->raised();
    }
    if (interrupt) return pause_unless_interrupted(*interrupt, duration);
    std::this_thread::sleep_for(duration);
    return true;
}

}  // namespace

core::Result<std::unique_ptr<TcpTransmitter>> TcpTransmitter::connect(std::string_view address, TcpTimings timings,
                                                                     std::shared_ptr<const Interrupt> interrupt) {
    auto peer = parse_socket_address(address);
    if (!peer) return std::unexpected(peer.error());
    auto fd = connect_within(*peer, timings.first_connect, interrupt.get());
    if (!fd) {
        // A stop raised during the first attempt skips the reconnection schedule and returns that
        // attempt's error.
        if (interrupt && interrupt->raised()) return std::unexpected(fd.error());
        core::log::warn(log_target, "Не удалось подключиться по адресу {}. Попытка переподключеня", peer->to_string());
        // Built with no socket first because reconnect() is a member that reads timings_ and
        // interrupt_; the socket is stored only once the schedule succeeds.
        std::unique_ptr<TcpTransmitter> transmitter(
            new TcpTransmitter(*peer, UniqueFd(), std::move(timings), std::move(interrupt)));
        auto fresh = transmitter->reconnect(Schedule::full);
        if (!fresh) return std::unexpected(fresh.error());
        transmitter->socket_ = std::move(*fresh);
        return transmitter;
    }
    if (auto ok = configure(fd->get(), timings.reply); !ok) return std::unexpected(ok.error());
    return std::unique_ptr<TcpTransmitter>(
        new TcpTransmitter(*peer, std::move(*fd), std::move(timings), std::move(interrupt)));
}

core::Result<UniqueFd> TcpTransmitter::reconnect(Schedule schedule) {
    int number = 0;
    // With the default schedule a full failure costs at most 500+500+700 = 1700 ms of connecting
    // plus 500+700+1100 = 2300 ms of pauses, since a pause also follows the last attempt.
    for (const auto& attempt : timings_.reconnect) {
        ++number;
        auto fd = connect_within(peer_, attempt.connect, interrupt_.get());
        if (fd) {
            // A socket option failure ends the schedule at once rather than trying the next
            // attempt.
            if (auto ok = configure(fd->get(), timings_.reply); !ok) return std::unexpected(ok.error());
            core::log::info(log_target, "\nПодключение установлено за {} попытки", number);
            return fd;
        }
        if (interrupt_ && interrupt_->raised()) return core::fail(std::string(stopped_text));
        core::log::debug(log_target, "Reconnect attempt {} failed", number);
        if (schedule == Schedule::one_attempt) return std::unexpected(fd.error());
        if (!pause_thread(timings_, interrupt_.get(), attempt.pause_after_failure)) {
            return core::fail(std::string(stopped_text));
        }
    }
    return core::fail(fmt::format("Не удалось установить подключение по адресу ({}) за 3 попытки", peer_.to_string()));
}

core::Result<void> TcpTransmitter::write_or_reconnect(std::span<const std::uint8_t> frame, Schedule schedule) {
    // Only the write after a reconnection can fail the call; its error is returned with no further
    // reconnection.
    if (socket_ && write_all(socket_.get(), frame, true, timings_.write, "Connection timed out")) return {};
    auto fresh = reconnect(schedule);
    if (!fresh) return std::unexpected(fresh.error());
    socket_ = std::move(*fresh);
    return write_all(socket_.get(), frame, true, timings_.write, "Connection timed out");
}

void TcpTransmitter::drain_stale_input() {
    if (!socket_) return;
    const auto deadline = std::chrono::steady_clock::now() + timings_.drain_time;
    std::uint8_t scratch[4096];
    std::size_t drained = 0;
    // The byte bound is checked before each read, so up to 4095 bytes past drain_bytes may be
    // discarded; a late reply left by an earlier exchange is dropped here rather than read as this
    // request's reply.
    while (drained < timings_.drain_bytes && std::chrono::steady_clock::now() < deadline) {
        const ssize_t n = ::recv(socket_.get(), scratch, sizeof scratch, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // nothing waiting, the end of the stream, or an error the exchange will meet
        drained += static_cast<std::size_t>(n);
    }
}

core::Result<codec::Bytes> TcpTransmitter::transact(std::span<const std::uint8_t> frame, const ReplyWatch& complete) {
    drain_stale_input();
    if (auto written = write_or_reconnect(frame, Schedule::full); !written) return std::unexpected(written.error());

    // The deadline starts after the write, reconnection included, so reconnect time does not
    // shorten the reply window.
    const auto deadline = std::chrono::steady_clock::now() + timings_.reply;
    codec::Bytes reply;
    std::uint8_t chunk[4096];
    for (;;) {
        const Ready ready = wait_ready(socket_.get(), false, until(deadline));
        if (ready == Ready::timeout) break;
        if (ready == Ready::failed) {
            if (reply.empty()) return std::unexpected(system_error(errno));
            break;
        }
        const ssize_t n = ::recv(socket_.get(), chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
            const std::span<const std::uint8_t> got(chunk, static_cast<std::size_t>(n));
            reply.insert(reply.end(), got.begin(), got.end());
            // complete sees only the newest chunk, not the whole reply, so it keeps its own
            // parsing state across calls; reaching 64 KiB returns what was read even if
            // incomplete.
            if (complete(got) || reply.size() >= max_reply_bytes) return reply;
            continue;
        }
        // An interrupted call or a readiness that turns out empty just waits again against the
        // same deadline.
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (!reply.empty()) break;  // what arrived before the end still goes to the caller
        // Nothing reconnects on the read side; an end of stream with nothing read is reported as
        // an error.
        if (n == 0) return core::fail("Соединение закрыто");
        return std::unexpected(system_error(errno));
    }
    // A deadline with no bytes at all reports EAGAIN, so a success always carries at least one
    // byte.
    if (reply.empty()) return std::unexpected(system_error(EAGAIN));
    return reply;
}

core::Result<void> TcpTransmitter::send(std::span<const std::uint8_t> frame) {
    return write_or_reconnect(frame, Schedule::one_attempt);
}

}  // namespace zuv::msp::transmitters
