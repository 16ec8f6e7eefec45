/*
 * Turns doubles and strings into JSON text appended to a caller's buffer. append_shortest takes
 * the shortest round-trip digits from std::to_chars and lays them out either as plain decimals or
 * in exponent form. json_append_number writes non-finite values as null and otherwise always signs
 * the exponent. json_append_string wraps text in quotes, copies runs of unescaped bytes with one
 * append each, and escapes quotes, backslashes and control bytes.
 */
#include "proto/json_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "proto/json.hpp"

namespace zuv::proto {
namespace detail {

void append_shortest(std::string& out, double value, ExponentSign sign) {
    // Shortest round-trip digits and their exponent from the standard library, laid out as
    // d.ddd: "1.2345e+02" -> digits "12345", decimal exponent 2.
    char buf[40];
    // Scientific format with no precision gives the shortest digits that read back exactly, for
    // example 123.45 -> "1.2345e+02".
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const char* p = buf;
    if (*p == '-') {
        out += '-';
        ++p;
    }
    // A shortest double needs at most 17 significant digits, so 20 leaves room.
    char digits[20];
    int length = 0;
    while (p < res.ptr && *p != 'e') {
        if (*p != '.') digits[length++] = *p;
        ++p;
    }
    int exponent = 0;
    // Skips the 'e' and any '+', since from_chars takes a leading '-' but not '+'; "e+02" parses
    // "02" as 2, while "e-07" parses "-07" as -7.
    std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), res.ptr, exponent);
    const int point = exponent + 1;  // digits[0..point) come before the decimal point
    const std::string_view d(digits, static_cast<std::size_t>(length));
    // The value 1e15 gives point 16, so it prints as "1000000000000000.0"; 1e16 gives point 17 and
    // drops to exponent form as "1e+16".
    if (point >= length && point <= 16) {  // 1234e7 -> 12340000000.0
        out += d;
        out.append(static_cast<std::size_t>(point - length), '0');
        out += ".0";
    } else if (point > 0 && point <= 16) {  // 1234e-2 -> 12.34
        out += d.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += d.substr(static_cast<std::size_t>(point));
    } else if (point > -5 && point <= 0) {  // 1234e-6 -> 0.001234
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += d;
    } else {  // 1e30, 1.234e33, 1e-7
        out += d[0];
        if (length > 1) {
            out += '.';
            out += d.substr(1);
        }
        out += 'e';
        // A negative exponent already carries its '-' from to_chars, so only a non-negative one
        // gets a '+'.
        if (sign == ExponentSign::Always && point - 1 >= 0) out += '+';
        char e[8];
        const auto r = std::to_chars(e, e + sizeof e, point - 1);
        out.append(e, r.ptr);
    }
}

}  // namespace detail

void json_append_number(std::string& out, double value) {
    // NaN and the infinities have no JSON number form.
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    detail::append_shortest(out, value, detail::ExponentSign::Always);
}

void json_append_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    std::size_t run = 0;  // start of the pending unescaped run
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Bytes at or above 0x20 pass through unchanged, including every byte of a multi-byte
        // UTF-8 sequence; the text is not checked here.
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        // Flushes the pending unescaped run before writing the escape.
        out.append(text.substr(run, i - run));
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 15];
        }
    }
    // Appends the tail run after the last escaped byte, or the whole text if nothing was escaped.
    out.append(text.substr(run));
    out += '"';
}

}  // namespace zuv::proto
