/*
 * Runs bytes one at a time through a state machine that expects '$', a version mark and a
 * direction mark, then the length and code fields of a v1, v1 jumbo or v2 frame. Every byte after
 * the direction mark, up to the checksum, collects in buffer_, which is exactly the span the
 * checksum covers. This lets finish verify the frame and slice the payload out at a fixed header
 * offset. An unexpected mark drops back to searching for '$', and each completed frame is emitted,
 * after which the machine resets.
 */
#include "msp/codec/decode.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "msp/codec/crc.hpp"

namespace zuv::msp::codec {
namespace {
constexpr std::string_view log_target = "zuv_api_msp::codec::decode";
}

// Reserved once, so frames up to this size fill the buffer without reallocating.
MspDecoder::MspDecoder() { buffer_.reserve(2048); }

void MspDecoder::reset() {
    buffer_.clear();
    state_ = State::start;
    version_ = 0;
    direction_ = 0;
    code_ = 0;
    expected_ = 0;
    received_ = 0;
}

std::vector<MspFrame> MspDecoder::feed(std::span<const std::uint8_t> bytes) {
    std::vector<MspFrame> out;
    feed(bytes, out);
    return out;
}

void MspDecoder::feed(std::span<const std::uint8_t> bytes, std::vector<MspFrame>& out) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        // Checked before every step, so once a header moves into payload the rest of the chunk is
        // copied in bulk; take never exceeds what the frame still needs, so the following frame's
        // bytes stay for step.
        if (state_ == State::payload) {
            // Payload bytes need no per-byte decision: take as many as the frame still wants.
            const std::size_t take = std::min(expected_ - received_, bytes.size() - i);
            buffer_.insert(buffer_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(i),
                           bytes.begin() + static_cast<std::ptrdiff_t>(i + take));
            received_ += take;
            i += take;
            if (received_ == expected_) state_ = State::checksum;
            continue;
        }
        step(bytes[i++], out);
    }
}

void MspDecoder::header_done() {
    // A zero-length frame has no payload bytes, so the very next byte is the checksum.
    if (expected_ == 0) {
        state_ = State::checksum;
    } else {
        received_ = 0;
        state_ = State::payload;
    }
}

void MspDecoder::step(std::uint8_t b, std::vector<MspFrame>& out) {
    switch (state_) {
        case State::start:
            if (b == start_mark) {
                // Reset first, so the new frame starts with an empty buffer and zeroed fields.
                reset();
                state_ = State::version;
            }
            break;
        case State::version:
            if (b == v1_mark || b == v2_mark) {
                version_ = b == v1_mark ? 1 : 2;
                state_ = State::direction;
            } else {
                reset();
                // A '$' here may be the real start of a frame after a stray one.
                if (b == start_mark) state_ = State::version;
            }
            break;
        case State::direction:
            if (b == dir_request || b == dir_reply || b == dir_error) {
                direction_ = b;
                state_ = version_ == 1 ? State::v1_length : State::v2_flags;
            } else {
                reset();
                if (b == start_mark) state_ = State::version;
            }
            break;
        case State::v1_length:
            expected_ = b;
            // From the length byte on, header bytes go into buffer_, since the v1 XOR covers
            // length, code and payload.
            buffer_.push_back(b);
            state_ = State::v1_code;
            break;
        case State::v1_code:
            code_ = b;
            buffer_.push_back(b);
            if (expected_ == jumbo_mark) {
                state_ = State::jumbo_length_low;
            } else {
                header_done();
            }
            break;
        case State::jumbo_length_low:
            expected_ = b;
            buffer_.push_back(b);
            state_ = State::jumbo_length_high;
            break;
        case State::jumbo_length_high:
            // Little-endian: a low byte of 0x10 and a high byte of 0x01 give 0x0110, a length of
            // 272.
            expected_ += std::size_t{b} << 8;
            buffer_.push_back(b);
            // A length above max_payload (4096) is refused before any payload is buffered, and the
            // search for '$' resumes.
            if (expected_ > max_payload) {
                core::log::warn(log_target, "V1 JUMBO payload слишком большой: {} байт, сброс", expected_);
                reset();
            } else {
                header_done();
            }
            break;
        case State::v2_flags:
            buffer_.push_back(b);
            state_ = State::v2_code_low;
            break;
        case State::v2_code_low:
            code_ = b;
            buffer_.push_back(b);
            state_ = State::v2_code_high;
            break;
        case State::v2_code_high:
            // The code is little-endian too: 0x34 then 0x12 gives 0x1234.
            code_ = static_cast<std::uint16_t>(code_ | (b << 8));
            buffer_.push_back(b);
            state_ = State::v2_length_low;
            break;
        case State::v2_length_low:
            expected_ = b;
            buffer_.push_back(b);
            state_ = State::v2_length_high;
            break;
        case State::v2_length_high:
            expected_ += std::size_t{b} << 8;
            buffer_.push_back(b);
            if (expected_ > max_payload) {
                core::log::warn(log_target, "V2 payload слишком большой: {} байт, сброс", expected_);
                reset();
            } else {
                header_done();
            }
            break;
        case State::payload:  // handled in bulk by feed
            buffer_.push_back(b);
            if (++received_ == expected_) state_ = State::checksum;
            break;
        case State::checksum:
            // The frame is emitted before reset clears the fields that finish reads.
            finish(b, out);
            reset();
            break;
    }
}

void MspDecoder::finish(std::uint8_t checksum, std::vector<MspFrame>& out) {
    std::uint8_t computed = 0;
    std::size_t header = 0;
    std::uint8_t flags = 0;
    if (version_ == 1) {
        computed = xor_checksum(0, buffer_);
        // Header bytes to skip: length and code for v1, plus two length bytes for jumbo; flags,
        // two code bytes and two length bytes for v2. Example: v1 length 2, code 100, payload 7
        // and 9 leaves buffer_ as 2,100,7,9, the payload starts at index 2 and the expected
        // checksum is 2^100^7^9 = 104.
        header = buffer_.front() == jumbo_mark ? 4 : 2;
    } else {
        computed = crc8_dvb_s2(0, buffer_);
        header = 5;
        flags = buffer_.front();
    }
    MspFrame frame;
    frame.payload.assign(buffer_.begin() + static_cast<std::ptrdiff_t>(header), buffer_.end());
    frame.code = code_;
    // A mismatch still yields a frame, only flagged, so the caller decides what to do with it.
    frame.crc_error = computed != checksum;
    frame.is_error = direction_ == dir_error;
    frame.direction = direction_;
    frame.version = version_;
    frame.flags = flags;
    out.push_back(std::move(frame));
}

}  // namespace zuv::msp::codec
