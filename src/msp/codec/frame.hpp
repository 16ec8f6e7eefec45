#pragma once
// MSP frames as they travel between us and the flight controller: the byte layout constants and
// the record of one decoded frame.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zuv::msp::codec {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t start_mark = '$';
inline constexpr std::uint8_t v1_mark = 'M';
inline constexpr std::uint8_t v2_mark = 'X';

inline constexpr std::uint8_t dir_request = '<';
inline constexpr std::uint8_t dir_reply = '>';
inline constexpr std::uint8_t dir_error = '!';

// A v1 length byte of 255 announces a jumbo frame with a 16-bit length after the code.
inline constexpr std::uint8_t jumbo_mark = 255;
// The MSP v2 flag that tells the flight controller not to answer.
inline constexpr std::uint8_t flag_no_reply = 1;

// Largest reply payload we accept; larger announcements are refused while decoding.
inline constexpr std::size_t max_payload = 4096;
// Largest frame the decoder can complete: a v2 header (8 bytes), the payload and the checksum.
inline constexpr std::size_t max_frame = 8 + max_payload + 1;

struct MspFrame {
    Bytes payload;
    std::uint16_t code = 0;
    bool crc_error = false;  // the received checksum differs from the computed one
    bool is_error = false;   // direction '!'
    std::uint8_t direction = 0;
    std::uint8_t version = 0;  // 1 or 2
    std::uint8_t flags = 0;    // v2 only

    bool operator==(const MspFrame&) const = default;
};

}  // namespace zuv::msp::codec
