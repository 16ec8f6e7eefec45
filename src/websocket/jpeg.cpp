/*
 * Recognises a JPEG by its first two bytes, then finds its width and height by stepping over
 * big-endian segment lengths until a start-of-frame header.
 */
#include "websocket/jpeg.hpp"

#include <cstddef>

namespace zuv::websocket {

namespace {

// Big-endian 16-bit read; the caller must keep at + 1 inside d.
std::uint32_t be16(std::string_view d, std::size_t at) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(d[at])) << 8) |
           static_cast<unsigned char>(d[at + 1]);
}

}  // namespace

bool is_jpeg(std::string_view payload) {
    return payload.size() > 2 && static_cast<unsigned char>(payload[0]) == 0xFF &&
           static_cast<unsigned char>(payload[1]) == 0xD8;
}

std::optional<Dimensions> jpeg_dimensions(std::string_view data) {
    const std::size_t n = data.size();
    std::size_t i = 2;
    while (i + 4 < n) {
        if (static_cast<unsigned char>(data[i]) != 0xFF) return std::nullopt;
        const auto marker = static_cast<unsigned char>(data[i + 1]);
        if (marker == 0xC0 || marker == 0xC2) {
            // Height comes before width in the header. With i at the marker's FF byte, i+5..i+6
            // hold the height and i+7..i+8 hold the width, and i + 9 < n keeps both in range.
            if (i + 9 < n) return Dimensions{.width = be16(data, i + 7), .height = be16(data, i + 5)};
            return std::nullopt;
        }
        // Skips the marker's two bytes plus the segment length, which counts its own two bytes: a
        // length of 16 at i = 2 moves i to 20.
        i += 2 + be16(data, i + 2);
    }
    return std::nullopt;
}

}  // namespace zuv::websocket
