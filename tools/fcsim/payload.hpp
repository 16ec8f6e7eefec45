/*
 * Integers are appended low byte first at a fixed width, and text goes in raw with no length or
 * terminator; take hands the whole buffer over. The readers pull 16- and 32-bit values back out at
 * an offset and give 0 when the span is too short.
 */
#pragma once
// Little-endian payload building and reading for the simulated flight controller.

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace zuv::fcsim {

using Bytes = std::vector<std::uint8_t>;

class PayloadWriter {
public:
    PayloadWriter& u8(unsigned v) { return put(v, 1); }
    PayloadWriter& u16(unsigned v) { return put(v, 2); }
    PayloadWriter& u32(std::uint32_t v) { return put(v, 4); }
    // Keeps only the low two bytes of the 32-bit cast, so -1 becomes FF FF and 70000 is cut
    // without warning.
    PayloadWriter& i16(int v) { return put(static_cast<std::uint32_t>(v), 2); }
    PayloadWriter& i32(std::int32_t v) { return put(static_cast<std::uint32_t>(v), 4); }
    PayloadWriter& f32(float v) { return put(std::bit_cast<std::uint32_t>(v), 4); }
    PayloadWriter& text(std::string_view s) {
        bytes_.insert(bytes_.end(), s.begin(), s.end());
        return *this;
    }
    // Moves the buffer out, so call it once, after the last field.
    Bytes take() { return std::move(bytes_); }

private:
    PayloadWriter& put(std::uint32_t v, int width) {
        for (int i = 0; i < width; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return *this;
    }
    Bytes bytes_;
};

inline unsigned read_u16(std::span<const std::uint8_t> p, std::size_t at) {
    // Both bytes must lie inside the span: at offset 3 of a 4-byte payload it returns 0.
    return at + 2 <= p.size() ? static_cast<unsigned>(p[at] | (p[at + 1] << 8)) : 0;
}
inline std::uint32_t read_u32(std::span<const std::uint8_t> p, std::size_t at) {
    if (at + 4 > p.size()) return 0;
    return static_cast<std::uint32_t>(p[at]) | (static_cast<std::uint32_t>(p[at + 1]) << 8) |
           (static_cast<std::uint32_t>(p[at + 2]) << 16) | (static_cast<std::uint32_t>(p[at + 3]) << 24);
}

}  // namespace zuv::fcsim
