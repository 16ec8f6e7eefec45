#pragma once
// Little-endian access to MSP payloads. The flight controller sends every multi-byte value
// least significant byte first; nothing here assumes alignment.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zuv::msp::payload {

using Bytes = std::span<const std::uint8_t>;
using Payload = std::vector<std::uint8_t>;

inline std::uint32_t read_le(Bytes p, std::size_t offset, std::size_t width) {
    std::uint32_t v = 0;
    for (std::size_t i = width; i-- > 0;) v = (v << 8) | p[offset + i];
    return v;
}

inline std::uint16_t u16_at(Bytes p, std::size_t offset) { return static_cast<std::uint16_t>(read_le(p, offset, 2)); }
inline std::uint32_t u32_at(Bytes p, std::size_t offset) { return read_le(p, offset, 4); }

inline void put_u8(Payload& out, std::uint32_t v) { out.push_back(static_cast<std::uint8_t>(v)); }
inline void put_u16(Payload& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void put_u32(Payload& out, std::uint32_t v) {
    put_u16(out, v);
    put_u16(out, v >> 16);
}

}  // namespace zuv::msp::payload
