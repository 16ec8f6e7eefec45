/*
 * Builds the CRC-8 table at compile time and folds bytes through it, alongside the XOR sum of MSP
 * v1; both start from 0 and chain across pieces when the previous result is passed back in.
 */
#pragma once
// CRC-8/DVB-S2 (polynomial 0xD5, no reflection, no final XOR), the MSP v2 checksum.

#include <array>
#include <cstdint>
#include <span>

namespace zuv::msp::codec {

namespace detail {
constexpr std::array<std::uint8_t, 256> make_crc8_dvb_s2_table() {
    std::array<std::uint8_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned crc = i;
        // Eight shifts per entry, XORing in 0xD5 whenever the top bit falls out.
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80) ? ((crc << 1) ^ 0xD5) : (crc << 1);
        table[i] = static_cast<std::uint8_t>(crc);
    }
    return table;
}
inline constexpr auto crc8_dvb_s2_table = make_crc8_dvb_s2_table();
}  // namespace detail

// The table index is the running CRC XOR the new byte.
constexpr std::uint8_t crc8_dvb_s2(std::uint8_t crc, std::uint8_t byte) { return detail::crc8_dvb_s2_table[crc ^ byte]; }

constexpr std::uint8_t crc8_dvb_s2(std::uint8_t crc, std::span<const std::uint8_t> bytes) {
    for (std::uint8_t b : bytes) crc = crc8_dvb_s2(crc, b);
    return crc;
}

constexpr std::uint8_t xor_checksum(std::uint8_t sum, std::span<const std::uint8_t> bytes) {
    for (std::uint8_t b : bytes) sum ^= b;
    return sum;
}

}  // namespace zuv::msp::codec
