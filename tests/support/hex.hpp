/*
 * Converts between byte vectors and the spaced two-digit hex text used in test expectations. hex
 * pairs digits while ignoring whitespace; to_hex writes uppercase pairs.
 */
#pragma once
// Hexadecimal byte texts in tests: "FF FF 01 02 01 FB" to bytes and back.

#include <fmt/format.h>

#include <cctype>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zuv::test_support {

inline std::vector<std::uint8_t> hex(std::string_view text) {
    std::vector<std::uint8_t> out;
    int hi = -1;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        // Letters of either case map to 10 to 15 through tolower.
        const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
        if (hi < 0) {
            hi = v;
        } else {
            // Whitespace between digits is skipped, so "F B" also yields 0xFB.
            out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
            hi = -1;
        }
    }
    // An odd trailing digit is left out.
    return out;
}

inline std::string to_hex(std::span<const std::uint8_t> bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // A space goes before every byte but the first, so there is no trailing space.
        if (i) out += ' ';
        out += fmt::format("{:02X}", bytes[i]);
    }
    return out;
}

}  // namespace zuv::test_support
