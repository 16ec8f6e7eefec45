#pragma once
// Streaming MSP decoder: cuts a byte stream into v1, v1 jumbo and v2 frames. Bytes that fit no
// frame are skipped; a frame cut off at the end of one feed is continued by the next.

#include <cstdint>
#include <span>
#include <vector>

#include "msp/codec/frame.hpp"

namespace zuv::msp::codec {

class MspDecoder {
public:
    MspDecoder();

    // Runs every byte through the state machine and appends the frames completed, in order.
    void feed(std::span<const std::uint8_t> bytes, std::vector<MspFrame>& out);
    std::vector<MspFrame> feed(std::span<const std::uint8_t> bytes);

    // Forgets any frame in progress; the buffer keeps its capacity.
    void reset();

    // True while no frame is in progress.
    bool idle() const { return state_ == State::start; }

private:
    enum class State : std::uint8_t {
        start,
        version,
        direction,
        v1_length,
        v1_code,
        jumbo_length_low,
        jumbo_length_high,
        v2_flags,
        v2_code_low,
        v2_code_high,
        v2_length_low,
        v2_length_high,
        payload,
        checksum,
    };

    void step(std::uint8_t b, std::vector<MspFrame>& out);
    void header_done();  // after the last length byte: to the payload, or straight to the checksum
    void finish(std::uint8_t checksum, std::vector<MspFrame>& out);

    Bytes buffer_;
    State state_ = State::start;
    std::uint8_t version_ = 0;
    std::uint8_t direction_ = 0;
    std::uint16_t code_ = 0;
    std::size_t expected_ = 0;
    std::size_t received_ = 0;
};

}  // namespace zuv::msp::codec
