/*
 * Writes MSP frames into a growing buffer: the marks, then the fields the checksum covers, then a
 * checksum computed over exactly those fields. The request helpers clear a caller-owned scratch
 * buffer, append one frame and copy it out, while encode_get picks v1 or v2 from the code and the
 * payload size.
 */
#include "msp/codec/encode.hpp"

#include "msp/codec/crc.hpp"

namespace zuv::msp::codec {
namespace {

// The failure text returned when a v2 payload length cannot fit 16 bits.
constexpr const char* integral_overflow_text = "out of range integral type conversion attempted";

// Little-endian: 300 goes out as 0x2C, then 0x01.
void put_u16(Bytes& out, std::size_t value) {
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
}

}  // namespace

void append_v1(Bytes& out, std::uint8_t direction, std::uint8_t code, std::span<const std::uint8_t> payload) {
    out.insert(out.end(), {start_mark, v1_mark, direction});
    // The checksum starts after the '$', version and direction marks.
    const std::size_t from = out.size();
    out.push_back(static_cast<std::uint8_t>(payload.size()));
    out.push_back(code);
    out.insert(out.end(), payload.begin(), payload.end());
    out.push_back(xor_checksum(0, std::span(out).subspan(from)));
}

void append_v1_jumbo(Bytes& out, std::uint8_t direction, std::uint8_t code, std::span<const std::uint8_t> payload) {
    out.insert(out.end(), {start_mark, v1_mark, direction});
    const std::size_t from = out.size();
    out.push_back(jumbo_mark);
    out.push_back(code);
    put_u16(out, payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
    out.push_back(xor_checksum(0, std::span(out).subspan(from)));
}

core::Result<void> append_v2(Bytes& out, std::uint8_t direction, std::uint8_t flags, std::uint16_t code,
                             std::span<const std::uint8_t> payload) {
    // Checked before the first append, so a refused frame leaves out untouched.
    if (payload.size() > max_v2_payload) return core::fail(integral_overflow_text);
    out.insert(out.end(), {start_mark, v2_mark, direction});
    const std::size_t from = out.size();
    out.push_back(flags);
    put_u16(out, code);
    put_u16(out, payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
    out.push_back(crc8_dvb_s2(0, std::span(out).subspan(from)));
    return {};
}

Bytes encode_v1(Bytes& scratch, std::uint16_t code, std::span<const std::uint8_t> payload) {
    scratch.clear();
    // Only the low byte of the code fits in a v1 frame.
    append_v1(scratch, dir_request, static_cast<std::uint8_t>(code & 0xFF), payload);
    return Bytes(scratch.begin(), scratch.end());
}

core::Result<Bytes> encode_v2(Bytes& scratch, std::uint16_t code, std::span<const std::uint8_t> payload,
                              std::uint8_t flags) {
    scratch.clear();
    if (auto r = append_v2(scratch, dir_request, flags, code, payload); !r) return std::unexpected(r.error());
    return Bytes(scratch.begin(), scratch.end());
}

core::Result<Bytes> encode_get(Bytes& scratch, std::uint16_t code, std::span<const std::uint8_t> payload) {
    // Example: code 254 with 10 payload bytes goes out as v1, while code 300, or a 300-byte
    // payload, goes out as v2 with flags 0.
    if (code < 255 && payload.size() < 255) return encode_v1(scratch, code, payload);
    if (payload.size() > max_v2_payload) return core::fail("Size of data over that max of MSP v2 (65535 bytes)");
    return encode_v2(scratch, code, payload, 0);
}

}  // namespace zuv::msp::codec
