#pragma once
// The ESP32 pin protocol: a 4-byte request (operation, pin index, little-endian value) answered by
// a 3-byte reply (status, little-endian value). No marker, length or sequence number: a reply
// belongs to a request only by order.

#include <array>
#include <cstdint>
#include <span>

namespace zuv::gpio::transport {

enum class Op : std::uint8_t { write = 1, read = 2 };

struct Request {
    Op op = Op::read;
    std::uint8_t pin_index = 0;
    std::uint16_t value = 0;  // 0 in a read
};

struct Reply {
    std::uint8_t status = 0;  // 0: success
    std::uint16_t value = 0;  // the pin's value in the reply to a read
};

inline constexpr std::size_t kRequestSize = 4;
inline constexpr std::size_t kReplySize = 3;

inline std::array<std::uint8_t, kRequestSize> encode(const Request& r) {
    return {static_cast<std::uint8_t>(r.op), r.pin_index, static_cast<std::uint8_t>(r.value & 0xFF),
            static_cast<std::uint8_t>(r.value >> 8)};
}

inline Reply decode(std::span<const std::uint8_t, kReplySize> bytes) {
    return Reply{bytes[0], static_cast<std::uint16_t>(bytes[1] | (bytes[2] << 8))};
}

}  // namespace zuv::gpio::transport
