#pragma once
// Small POSIX helpers shared by the socket and the serial-port transmitters: an owned descriptor,
// system error texts, and waits and whole writes bounded in time on non-blocking descriptors.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "core/error.hpp"

namespace zuv::msp::transmitters {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            close();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~UniqueFd() { close(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void close();

private:
    int fd_ = -1;
};

// The system's text for an errno value, e.g. "Connection refused".
core::Error system_error(int err);

// Raised once, from any thread, to end a blocked thread's waits at once: a link that is asked to
// stop must not sit out a connection attempt or the pause before the next one.
class Interrupt {
public:
    // Fails with the system's text when no descriptor is left for it.
    static core::Result<std::shared_ptr<Interrupt>> create();
    void raise() const;
    [[nodiscard]] bool raised() const;
    [[nodiscard]] int fd() const { return fd_.get(); }

private:
    explicit Interrupt(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

enum class Ready { yes, timeout, failed, interrupted };
// Waits until `fd` is readable (or writable) or `timeout` passes, or `interrupt` (if any) is
// raised; errno is set on `failed`.
Ready wait_ready(int fd, bool for_write, std::chrono::milliseconds timeout, const Interrupt* interrupt = nullptr);

// Waits `duration` unless `interrupt` is raised first; false when it was.
bool pause_unless_interrupted(const Interrupt& interrupt, std::chrono::milliseconds duration);

// Writes every byte of `bytes` to a non-blocking descriptor within `timeout` (else fails with
// `timeout_text`). Sockets are written with MSG_NOSIGNAL so a closed peer never raises SIGPIPE.
core::Result<void> write_all(int fd, std::span<const std::uint8_t> bytes, bool is_socket, std::chrono::milliseconds timeout,
                             std::string_view timeout_text);

// Milliseconds from now until `deadline`, rounded up, never negative.
std::chrono::milliseconds until(std::chrono::steady_clock::time_point deadline);

}  // namespace zuv::msp::transmitters
