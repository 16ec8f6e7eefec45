#pragma once
// Frame writers. The request encoders build into the caller's scratch buffer (emptied first, its
// capacity kept) and return an exact-length copy; the appenders write frames of any direction and
// serve the flight-controller side as well (replies, error replies, jumbo frames).

#include <cstdint>
#include <span>

#include "core/error.hpp"
#include "msp/codec/frame.hpp"

namespace zuv::msp::codec {

inline constexpr std::size_t max_v2_payload = 65535;

// MSP v1 request. The caller guarantees code < 255 and payload.size() < 255.
Bytes encode_v1(Bytes& scratch, std::uint16_t code, std::span<const std::uint8_t> payload);

// MSP v2 request with the given flags; fails when the payload does not fit the 16-bit length.
core::Result<Bytes> encode_v2(Bytes& scratch, std::uint16_t code, std::span<const std::uint8_t> payload,
                              std::uint8_t flags);

// The frame a GET request goes out as: v1 while code and payload fit it, otherwise v2 with flags 0.
core::Result<Bytes> encode_get(Bytes& scratch, std::uint16_t code, std::span<const std::uint8_t> payload);

// The frame a SET command goes out as: always v2 with the no-reply flag.
inline core::Result<Bytes> encode_set(Bytes& scratch, std::uint16_t code, std::span<const std::uint8_t> payload) {
    return encode_v2(scratch, code, payload, flag_no_reply);
}

// Appends one v1 frame; payload.size() must be below 255.
void append_v1(Bytes& out, std::uint8_t direction, std::uint8_t code, std::span<const std::uint8_t> payload);
// Appends one v1 jumbo frame (length byte 255, then a 16-bit length); payload up to 65535 bytes.
void append_v1_jumbo(Bytes& out, std::uint8_t direction, std::uint8_t code, std::span<const std::uint8_t> payload);
// Appends one v2 frame; fails (appending nothing) when the payload exceeds 65535 bytes.
core::Result<void> append_v2(Bytes& out, std::uint8_t direction, std::uint8_t flags, std::uint16_t code,
                             std::span<const std::uint8_t> payload);

}  // namespace zuv::msp::codec
