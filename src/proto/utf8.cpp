/*
 * Validates, decodes and encodes UTF-8 under the strict rules, which forbid overlong forms,
 * surrogates and code points above U+10FFFF. is_utf8 checks a whole string and skips ASCII eight
 * bytes at a time. decode_utf8_char reads one character from the front of a string and reports how
 * many bytes it consumed, even when the bytes are invalid. append_utf8 writes a single code point.
 */
#include "proto/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace zuv::proto {

bool is_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    const std::uint8_t* end = p + s.size();
    while (p < end) {
        // Plain ASCII runs, eight bytes at a time.
        while (end - p >= 8) {
            std::uint64_t chunk;
            std::memcpy(&chunk, p, 8);
            // If any byte in the chunk has its high bit set, the fast path stops and the
            // byte-by-byte checks take over.
            if (chunk & 0x8080808080808080ull) break;
            p += 8;
        }
        if (p == end) break;
        const std::uint8_t b = *p;
        if (b < 0x80) {
            ++p;
            continue;
        }
        std::size_t len;
        std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        // Lead bytes 0xC0 and 0xC1 could only start overlong two-byte forms and fall to the
        // failure branch.
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            // With lead 0xE0, a second byte below 0xA0 would be an overlong form; with lead 0xED,
            // a second byte above 0x9F would encode a surrogate from U+D800 to U+DFFF.
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;  // no surrogates
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            // With lead 0xF0, a second byte below 0x90 would be overlong; with lead 0xF4, a second
            // byte above 0x8F would exceed U+10FFFF.
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        // A sequence cut off by the end of the string is rejected.
        if (static_cast<std::size_t>(end - p) < len) return false;
        if (p[1] < lo || p[1] > hi) return false;
        for (std::size_t i = 2; i < len; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
        }
        p += len;
    }
    return true;
}

Utf8Char decode_utf8_char(std::string_view s) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(0);
    // The string must not be empty, because the lead byte is read without a length check.
    if (lead < 0x80) return {lead, 1};
    std::size_t need = 0;
    char32_t cp = 0;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1, cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2, cp = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3, cp = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        // An invalid lead byte consumes one byte, so a caller can skip it and resume.
        return {std::nullopt, 1};
    }
    for (std::size_t i = 1; i <= need; ++i) {
        // The returned length counts the lead byte and the continuation bytes accepted so far; for
        // "E2 82" at the end of the string it is 2.
        if (i >= s.size() || byte(i) < low || byte(i) > high) return {std::nullopt, i};
        cp = (cp << 6) | (byte(i) & 0x3F);
        // Only the second byte has a narrowed range; every later byte may be anything from 0x80 to
        // 0xBF.
        low = 0x80, high = 0xBF;
    }
    // For E2 82 AC, cp starts at 2, becomes (2<<6)|2 = 0x82, then (0x82<<6)|0x2C = 0x20AC, and the
    // length is 3.
    return {cp, need + 1};
}

// The byte count follows the size of the code point, so U+00E9 gives C3 A9 and U+20AC gives E2 82
// AC.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace zuv::proto
