#pragma once
// Wire-format primitives shared by the encoder and the decoder.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zuv::proto::wire {

enum class WireType : std::uint8_t {
    Varint = 0,
    SixtyFourBit = 1,
    LengthDelimited = 2,
    StartGroup = 3,
    EndGroup = 4,
    ThirtyTwoBit = 5,
};

// The names that decode-failure texts print.
constexpr std::string_view name(WireType t) {
    switch (t) {
        case WireType::Varint: return "Varint";
        case WireType::SixtyFourBit: return "SixtyFourBit";
        case WireType::LengthDelimited: return "LengthDelimited";
        case WireType::StartGroup: return "StartGroup";
        case WireType::EndGroup: return "EndGroup";
        case WireType::ThirtyTwoBit: return "ThirtyTwoBit";
    }
    return "?";
}

constexpr std::size_t varint_size(std::uint64_t v) {
    // One byte per started group of seven significant bits, at least one.
    std::size_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

constexpr std::size_t varint_size32(std::uint32_t v) {
    if (v < (1u << 7)) return 1;
    if (v < (1u << 14)) return 2;
    if (v < (1u << 21)) return 3;
    if (v < (1u << 28)) return 4;
    return 5;
}

// int32 travels sign-extended to 64 bits: a negative value always takes ten bytes.
constexpr std::size_t int32_size(std::int32_t v) {
    return v < 0 ? 10 : varint_size32(static_cast<std::uint32_t>(v));
}

inline std::uint8_t* put_varint(std::uint8_t* p, std::uint64_t v) {
    while (v >= 0x80) {
        *p++ = static_cast<std::uint8_t>(v | 0x80);
        v >>= 7;
    }
    *p++ = static_cast<std::uint8_t>(v);
    return p;
}

inline std::uint8_t* put_varint32(std::uint8_t* p, std::uint32_t v) {
    while (v >= 0x80) {
        *p++ = static_cast<std::uint8_t>(v | 0x80);
        v >>= 7;
    }
    *p++ = static_cast<std::uint8_t>(v);
    return p;
}

inline std::uint8_t* put_int32(std::uint8_t* p, std::int32_t v) {
    if (v >= 0) return put_varint32(p, static_cast<std::uint32_t>(v));
    return put_varint(p, static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));
}

inline std::uint8_t* put_fixed32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
    return p + 4;
}

inline std::uint8_t* put_fixed64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
    return p + 8;
}

inline std::uint32_t get_fixed32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

inline std::uint64_t get_fixed64(const std::uint8_t* p) {
    return static_cast<std::uint64_t>(get_fixed32(p)) | static_cast<std::uint64_t>(get_fixed32(p + 4)) << 32;
}

// Reads one varint of at most ten bytes from [p, end). False when it runs past `end`, or when
// its tenth byte is above 1 (the value would not fit 64 bits).
inline bool get_varint(const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t& out) {
    if (p < end && *p < 0x80) {
        out = *p++;
        return true;
    }
    std::uint64_t value = 0;
    const std::uint8_t* q = p;
    for (int i = 0; i < 10; ++i) {
        if (q == end) return false;
        const std::uint8_t b = *q++;
        value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
        if (b < 0x80) {
            if (i == 9 && b > 1) return false;
            out = value;
            p = q;
            return true;
        }
    }
    return false;
}

}  // namespace zuv::proto::wire
