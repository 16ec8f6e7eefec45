/*
 * POSIX helpers for non-blocking descriptors. Every wait goes through poll with a deadline
 * converted by until, so polls repeated after a signal never extend the total time. Interrupt is
 * an eventfd whose counter, once raised, stays readable, so every later wait that includes it ends
 * at once.
 */
#include "msp/transmitters/fd.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace zuv::msp::transmitters {

void UniqueFd::close() {
    // exchange sets fd_ to -1 before closing, so a second close or the destructor does nothing.
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

core::Error system_error(int err) { return core::Error(std::string(std::strerror(err))); }

std::chrono::milliseconds until(std::chrono::steady_clock::time_point deadline) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return std::chrono::milliseconds(0);
    // Rounding up keeps a remaining 0.3 ms from becoming a zero poll timeout that returns early;
    // 1.2 ms left becomes 2 ms.
    return std::chrono::ceil<std::chrono::milliseconds>(left);
}

core::Result<std::shared_ptr<Interrupt>> Interrupt::create() {
    // Non-blocking so raise never blocks when the counter is full.
    UniqueFd fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!fd) return std::unexpected(system_error(errno));
    return std::shared_ptr<Interrupt>(new Interrupt(std::move(fd)));
}

void Interrupt::raise() const {
    const std::uint64_t one = 1;
    // Adds 1 to the counter; nothing reads it back, so the descriptor stays readable for good.
    [[maybe_unused]] const auto n = ::write(fd_.get(), &one, sizeof one);
}

bool Interrupt::raised() const {
    pollfd p{.fd = fd_.get(), .events = POLLIN, .revents = 0};
    return ::poll(&p, 1, 0) > 0;
}

Ready wait_ready(int fd, bool for_write, std::chrono::milliseconds timeout, const Interrupt* interrupt) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        pollfd p[2] = {{.fd = fd, .events = static_cast<short>(for_write ? POLLOUT : POLLIN), .revents = 0},
                       {.fd = interrupt ? interrupt->fd() : -1, .events = POLLIN, .revents = 0}};
        const int n = ::poll(p, 2, static_cast<int>(until(deadline).count()));
        // Checked first, so a raised interrupt wins over a ready descriptor.
        if (n > 0 && p[1].revents != 0) return Ready::interrupted;
        if (n > 0) return Ready::yes;  // readiness, hang-up or error: the next call reports which
        if (n == 0) return Ready::timeout;
        // On EINTR the loop polls again with only the time left before the deadline.
        if (errno != EINTR) return Ready::failed;
    }
}

bool pause_unless_interrupted(const Interrupt& interrupt, std::chrono::milliseconds duration) {
    const auto deadline = std::chrono::steady_clock::now() + duration;
    for (;;) {
        pollfd p{.fd = interrupt.fd(), .events = POLLIN, .revents = 0};
        const int n = ::poll(&p, 1, static_cast<int>(until(deadline).count()));
        if (n > 0) return false;
        if (n == 0) return true;
        if (errno != EINTR) return true;
    }
}

core::Result<void> write_all(int fd, std::span<const std::uint8_t> bytes, bool is_socket, std::chrono::milliseconds timeout,
                             std::string_view timeout_text) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!bytes.empty()) {
        const ssize_t n = is_socket ? ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT)
                                    : ::write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes = bytes.subspan(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(system_error(errno));
        // No interrupt is passed here, and the deadline covers the whole write, not each chunk.
        switch (wait_ready(fd, true, until(deadline))) {
            case Ready::yes: break;
            case Ready::timeout: return core::fail(std::string(timeout_text));
            case Ready::failed:
            case Ready::interrupted: return std::unexpected(system_error(errno));
        }
    }
    return {};
}

}  // namespace zuv::msp::transmitters
