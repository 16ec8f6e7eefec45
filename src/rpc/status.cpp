/*
 * Turns status codes into descriptions and renders a Status as one readable line, escaping its
 * message code point by code point through next_code_point and is_invisible. percent_encode and
 * percent_decode carry message text in an escaped, length-bounded form, and the encoder never ends
 * its output partway through a multi-byte character.
 */
#include "rpc/status.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace zuv::rpc {
namespace {

// Indexed by the numeric value of Code, so the order must match the enum; entry 2 is the Unknown
// text that out-of-range codes fall back to.
constexpr std::array<std::string_view, 17> kDescriptions{
    "The operation completed successfully",
    "The operation was cancelled",
    "Unknown error",
    "Client specified an invalid argument",
    "Deadline expired before operation could complete",
    "Some requested entity was not found",
    "Some entity that we attempted to create already exists",
    "The caller does not have permission to execute the specified operation",
    "Some resource has been exhausted",
    "The system is not in a state required for the operation's execution",
    "The operation was aborted",
    "Operation was attempted past the valid range",
    "Operation is not implemented or not supported",
    "Internal error",
    "The service is currently unavailable",
    "Unrecoverable data loss or corruption",
    "The request does not have valid authentication credentials",
};

// Decodes one UTF-8 sequence at `i`; returns the code point and advances `i`, or nullopt (and
// advances by one byte) for a byte that starts no valid sequence.
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    // ASCII is a single byte and needs no further checks.
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    // The lead byte's high bits give the sequence length, its low bits start the code point, and
    // `min` is the smallest value that length may encode, so overlong forms can be refused.
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        // A continuation byte, or a byte from 0xF8 up, cannot begin a sequence.
        ++i;
        return std::nullopt;
    }
    // A sequence cut off by the end of the text fails. Every failure advances by one byte only, so
    // the caller resumes at the next byte and emits one replacement per bad byte.
    if (i + len > s.size()) {
        ++i;
        return std::nullopt;
    }
    for (int k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return std::nullopt;
        }
        // Each continuation byte adds six bits: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
        cp = (cp << 6) | (b & 0x3F);
    }
    // Refuses overlong encodings (C0 80 decodes to 0, below min 0x80), values past U+10FFFF and
    // UTF-16 surrogates.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return std::nullopt;
    }
    i += len;
    return cp;
}

// Characters that a debug rendering escapes although they are not control characters.
bool is_invisible(char32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) ||
           (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF ||
           (cp >= 0xFFF9 && cp <= 0xFFFB);
}

// Returns the value of one hex digit in either case, or -1 so that percent_decode can leave a
// malformed escape untouched.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string_view code_description(Code code) {
    const auto n = static_cast<std::size_t>(code);
    // A value outside the table, such as a Code cast from 200, reads as "Unknown error".
    return n < kDescriptions.size() ? kDescriptions[n] : kDescriptions[2];
}

Code code_from_number(std::uint64_t number) {
    // 17 and above become Unknown; 0..16 map one to one, because the enum values equal the wire
    // numbers.
    return number <= 16 ? static_cast<Code>(number) : Code::Unknown;
}

void append_escaped(std::string& out, std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        // Kept so that a printable character is copied as its original bytes, i - start of them.
        const std::size_t start = i;
        const auto cp = next_code_point(text, i);
        if (!cp) {
            out += "\xEF\xBF\xBD";  // a byte that is not UTF-8 shows as the replacement character
            continue;
        }
        switch (*cp) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\t': out += "\\t"; continue;
            case '\r': out += "\\r"; continue;
            case '\n': out += "\\n"; continue;
            case 0: out += "\\0"; continue;
            default: break;
        }
        if (is_invisible(*cp)) {
            fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(*cp));
        } else {
            out.append(text.substr(start, i - start));
        }
    }
}

std::string Status::display() const {
    std::string out = "code: '";
    out += code_description(code);
    out += '\'';
    // An empty message and an absent source are left out entirely; code NotFound with message x
    // gives code: 'Some requested entity was not found', message: "x".
    if (!message.empty()) {
        out += ", message: \"";
        append_escaped(out, message);
        out += '"';
    }
    if (source) {
        out += ", source: ";
        // The source is appended as it is, without escaping.
        out += *source;
    }
    return out;
}

std::string percent_encode(std::string_view text, std::size_t max_size) {
    static constexpr std::string_view kReserved = " \"#%<>?`{}";
    std::string out;
    // The reservation assumes nothing is escaped; each escaped byte takes three output bytes.
    out.reserve(std::min(text.size(), max_size));
    std::size_t char_start = 0;      // in `text`, of the character the byte at `i` belongs to
    std::size_t char_start_out = 0;  // where that character's encoding begins in `out`
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const auto b = static_cast<unsigned char>(c);
        // A character begins at any byte but a continuation byte, and is at most 4 bytes long.
        if ((b & 0xC0) != 0x80 || i - char_start >= 4) {
            char_start = i;
            char_start_out = out.size();
        }
        // Escaping works per byte, not per character: é (C3 A9) becomes %C3%A9.
        const bool escaped = b < 0x20 || b >= 0x7F || kReserved.find(c) != std::string_view::npos;
        // Worked case with max_size 5 and the text ab followed by é: ab takes 2 bytes and %C3
        // brings the output to 5. %A9 would reach 8, so the output is cut back to char_start_out,
        // which is 2, and the result is ab.
        if (out.size() + (escaped ? 3 : 1) > max_size) {
            out.resize(char_start_out);  // no character cut in two
            break;
        }
        if (escaped) {
            fmt::format_to(std::back_inserter(out), "%{:02X}", b);
        } else {
            out += c;
        }
    }
    return out;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An escape needs two characters after the %. A % too close to the end, as in a%2, or one
        // followed by non-hex digits, as in %zz, is copied literally.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hex_value(text[i + 1]);
            const int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // %41 gives 0x41; any byte from 00 to FF can come out, including bytes that are
                // not valid UTF-8.
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

}  // namespace zuv::rpc
