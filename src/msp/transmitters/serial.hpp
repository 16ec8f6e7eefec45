#pragma once
// The serial transmitter: a port in raw 8N1 mode without flow control. A reply is whatever arrives
// after the request until the caller's watch sees it complete or the line has been silent for the
// read time-out.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "msp/transmitters/fd.hpp"
#include "msp/transmitters/transmitter.hpp"

namespace zuv::msp::transmitters {

class SerialTransmitter final : public Transmitter {
public:
    static constexpr std::chrono::milliseconds timeout{200};

    static core::Result<std::unique_ptr<SerialTransmitter>> open(const std::string& port, std::uint32_t baud);

    // Reads until the watch answers that the reply is complete, or until `timeout` of silence
    // after the first byte. Bytes after the run that completed the reply are left unread.
    core::Result<codec::Bytes> transact(std::span<const std::uint8_t> frame, const ReplyWatch& watch) override;
    core::Result<void> send(std::span<const std::uint8_t> frame) override;

private:
    explicit SerialTransmitter(UniqueFd port) : port_(std::move(port)) {}

    UniqueFd port_;
};

}  // namespace zuv::msp::transmitters
