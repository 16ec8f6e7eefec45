#pragma once
// A transmitter carries MSP frames to the flight controller and brings back the reply bytes. It
// knows nothing of MSP beyond what the caller tells it: whether the reply read so far is complete.
// Every operation blocks; only the daemon thread uses a transmitter.

#include <cstdint>
#include <functional>
#include <span>

#include "core/error.hpp"
#include "msp/codec/frame.hpp"

namespace zuv::msp::transmitters {

// Sees each run of reply bytes as it arrives; answers true once the reply is complete, so the
// transmitter can stop reading before its time-out.
using ReplyWatch = std::function<bool(std::span<const std::uint8_t>)>;

class Transmitter {
public:
    virtual ~Transmitter() = default;

    // Writes the request and returns the reply bytes read (at least one) or an error. Every run of
    // bytes read is shown to `complete` as it arrives.
    virtual core::Result<codec::Bytes> transact(std::span<const std::uint8_t> frame, const ReplyWatch& complete) = 0;
    // Writes a frame that is not answered.
    virtual core::Result<void> send(std::span<const std::uint8_t> frame) = 0;
};

}  // namespace zuv::msp::transmitters
