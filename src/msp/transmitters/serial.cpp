/*
 * Opens a serial port in raw, non-blocking mode and exchanges frames over it. open validates the
 * baud rate first, then configures the line. transact flushes stale input, writes the request and
 * gathers reply chunks, asking the caller's watch after each chunk whether the reply is complete.
 * All waits go through poll with a fixed timeout, since reads never block.
 */
#include "msp/transmitters/serial.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

namespace zuv::msp::transmitters {
namespace {

constexpr std::string_view timed_out_text = "Operation timed out";

// Only these integer rates map to termios speed constants; any other value fails in speed_for.
constexpr std::pair<std::uint32_t, speed_t> baud_rates[] = {
    {1200, B1200},       {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},
    {38400, B38400},     {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},
    {500000, B500000},   {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000},
    {4000000, B4000000},
};

core::Result<speed_t> speed_for(std::uint32_t baud) {
    for (const auto& [rate, speed] : baud_rates) {
        if (rate == baud) return speed;
    }
    return core::fail(fmt::format("Unsupported baud rate: {}", baud));
}

}  // namespace

core::Result<std::unique_ptr<SerialTransmitter>> SerialTransmitter::open(const std::string& port, std::uint32_t baud) {
    auto speed = speed_for(baud);
    // The rate is checked before the port is opened, so an unsupported rate touches no device.
    if (!speed) return std::unexpected(speed.error());
    UniqueFd fd(::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return std::unexpected(system_error(errno));

    termios tty{};
    if (::tcgetattr(fd.get(), &tty) != 0) return std::unexpected(system_error(errno));
    ::cfmakeraw(&tty);
    // Clears the size, parity, two-stop-bit and hardware flow bits, then sets 8 data bits, ignores
    // the modem control lines and enables the receiver.
    tty.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tty.c_cflag |= CS8 | CLOCAL | CREAD;
    tty.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    // With VMIN and VTIME at 0, read returns at once with whatever is buffered; waiting is left to
    // wait_ready.
    tty.c_cc[VMIN] = 0;
    tty.c_cc[VTIME] = 0;
    if (::cfsetispeed(&tty, *speed) != 0 || ::cfsetospeed(&tty, *speed) != 0) return std::unexpected(system_error(errno));
    if (::tcsetattr(fd.get(), TCSANOW, &tty) != 0) return std::unexpected(system_error(errno));
    // DTR and RTS stay inactive. Ports without modem lines (pseudo-terminals) refuse this; that is fine.
    int lines = TIOCM_DTR | TIOCM_RTS;
    (void)::ioctl(fd.get(), TIOCMBIC, &lines);
    return std::unique_ptr<SerialTransmitter>(new SerialTransmitter(std::move(fd)));
}

core::Result<codec::Bytes> SerialTransmitter::transact(std::span<const std::uint8_t> frame, const ReplyWatch& watch) {
    // Discards input left from earlier exchanges, so a late reply to a previous request is not
    // taken as this one's.
    if (::tcflush(port_.get(), TCIFLUSH) != 0) return std::unexpected(system_error(errno));
    if (auto written = write_all(port_.get(), frame, false, timeout, timed_out_text); !written) {
        return std::unexpected(written.error());
    }
    // A reply frame is at most codec::max_frame bytes; the buffer holds one whole.
    codec::Bytes reply(codec::max_frame);
    std::size_t filled = 0;
    while (filled < reply.size()) {
        // Each wait gets a fresh timeout, so the limit measures silence between chunks, not the
        // whole reply.
        const Ready ready = wait_ready(port_.get(), false, timeout);
        if (ready == Ready::timeout) {
            if (filled == 0) return core::fail(std::string(timed_out_text));
            break;
        }
        if (ready == Ready::failed) return std::unexpected(system_error(errno));
        const ssize_t n = ::read(port_.get(), reply.data() + filled, reply.size() - filled);
        if (n > 0) {
            // The watch sees only the chunk just read, in arrival order.
            const bool complete = watch(std::span<const std::uint8_t>(reply.data() + filled, static_cast<std::size_t>(n)));
            filled += static_cast<std::size_t>(n);
            if (complete) break;
            continue;
        }
        if (n == 0) break;
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return std::unexpected(system_error(errno));
    }
    // Reached when read reports end of file before any byte has arrived.
    if (filled == 0) return core::fail("No response");
    reply.resize(filled);
    // Trims the max_frame buffer to the bytes received.
    reply.shrink_to_fit();
    return reply;
}

core::Result<void> SerialTransmitter::send(std::span<const std::uint8_t> frame) {
    return write_all(port_.get(), frame, false, timeout, timed_out_text);
}

}  // namespace zuv::msp::transmitters
