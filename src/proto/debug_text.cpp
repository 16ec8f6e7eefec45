#include "proto/debug_text.hpp"

#include <charconv>
#include <cstdint>
#include <optional>

namespace zuv::proto {
namespace {

struct Decoded {
    std::optional<char32_t> code_point;  // empty: an invalid subsequence
    std::size_t length;                  // bytes consumed, at least 1
};

// One UTF-8 character from the front of `s` (not empty). An invalid sequence consumes its
// maximal prefix that could still have begun a valid character.
Decoded decode_one(std::string_view s) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(0);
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
        return {std::nullopt, 1};
    }
    for (std::size_t i = 1; i <= need; ++i) {
        if (i >= s.size() || byte(i) < low || byte(i) > high) return {std::nullopt, i};
        cp = (cp << 6) | (byte(i) & 0x3F);
        low = 0x80, high = 0xBF;
    }
    return {cp, need + 1};
}

}  // namespace

void append_debug_quoted(std::string& out, std::string_view text) {
    out.push_back('"');
    while (!text.empty()) {
        const Decoded d = decode_one(text);
        const std::string_view raw = text.substr(0, d.length);
        text.remove_prefix(d.length);
        if (!d.code_point) {
            out.append("\xEF\xBF\xBD");  // U+FFFD
            continue;
        }
        switch (const char32_t c = *d.code_point) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\t': out.append("\\t"); break;
            case '\r': out.append("\\r"); break;
            case '\n': out.append("\\n"); break;
            case '\0': out.append("\\0"); break;
            default:
                if (shown_escaped(c)) {
                    char buf[8];
                    const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint32_t>(c), 16);
                    out.append("\\u{").append(buf, r.ptr).push_back('}');
                } else {
                    out.append(raw);
                }
        }
    }
    out.push_back('"');
}

std::string debug_quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    append_debug_quoted(out, text);
    return out;
}

}  // namespace zuv::proto
