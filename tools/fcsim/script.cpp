/*
 * Turns the text form of a per-code script into a code and a Behaviour: parse_script splits CODE
 * from the comma-separated actions, reads numbers with parse_number and hex bytes with parse_hex,
 * and fills a default Behaviour one action at a time. A later action overrides an earlier one that
 * sets the same field, and any failure returns an error quoting the whole text.
 */
#include "fcsim/script.hpp"

#include <fmt/format.h>

#include <charconv>
#include <string>

namespace zuv::fcsim {
namespace {

// Accepts decimal or 0x/0X hexadecimal, but only when every character is consumed: "0x1F" gives
// 31, while "12ms", "0x" and a value beyond 64 bits give false.
bool parse_number(std::string_view text, std::uint64_t& out) {
    int base = 10;
    if (text.starts_with("0x") || text.starts_with("0X")) {
        text.remove_prefix(2);
        base = 16;
    }
    if (text.empty()) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
    return ec == std::errc() && end == text.data() + text.size();
}

bool parse_hex(std::string_view text, Bytes& out) {
    // One byte per pair of digits, so "0aFF" appends 0x0A then 0xFF; an odd length such as "abc"
    // is refused before anything is appended.
    if (text.size() % 2 != 0) return false;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        unsigned v = 0;
        const auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, v, 16);
        if (ec != std::errc() || end != text.data() + i + 2) return false;
        out.push_back(static_cast<std::uint8_t>(v));
    }
    return true;
}

}  // namespace

Bytes pattern_payload(std::size_t n) {
    Bytes out(n);
    // Byte i is i modulo 251, so the bytes run from 0 to 250 and byte 251 starts again at 0.
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i % 251);
    return out;
}

core::Result<std::pair<std::uint16_t, Behaviour>> parse_script(std::string_view text) {
    const auto bad = [&](std::string_view why) { return core::fail(fmt::format("bad script '{}': {}", text, why)); };
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return bad("expected CODE:ACTION");
    std::uint64_t code = 0;
    // The code must fit 16 bits: "65535:silent" passes, while "65536:silent" is a bad code.
    if (!parse_number(text.substr(0, colon), code) || code > 0xFFFF) return bad("bad code");
    Behaviour b;
    std::string_view rest = text.substr(colon + 1);
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        const std::string_view action = rest.substr(0, comma);
        // A trailing comma leaves rest empty and ends the loop, but two commas in a row yield an
        // empty action, which is reported as unknown.
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        const auto eq = action.find('=');
        const std::string_view name = action.substr(0, eq);
        const std::string_view value = eq == std::string_view::npos ? std::string_view() : action.substr(eq + 1);
        std::uint64_t n = 0;
        // A delay, code, size or times value that does not parse or is out of range falls through
        // to the unknown-action error rather than getting a message of its own.
        if (name == "delay" && parse_number(value, n)) {
            b.delay = std::chrono::milliseconds(n);
        } else if (name == "split") {
            const auto slash = value.find('/');
            if (!parse_number(value.substr(0, slash), n)) return bad("bad split");
            b.split_at = n;
            if (slash != std::string_view::npos) {
                std::uint64_t gap = 0;
                if (!parse_number(value.substr(slash + 1), gap)) return bad("bad split gap");
                b.split_gap = std::chrono::milliseconds(gap);
            }
        } else if (name == "corrupt") {
            b.corrupt = true;
        } else if (name == "error") {
            b.error = true;
        } else if (name == "silent") {
            b.silent = true;
        } else if (name == "close") {
            b.close = true;
        } else if (name == "echo") {
            b.echo = true;
        } else if (name == "jumbo") {
            b.jumbo = true;
        } else if (name == "answer") {
            b.answer_command = true;
        } else if (name == "code" && parse_number(value, n) && n <= 0xFFFF) {
            b.reply_code = static_cast<std::uint16_t>(n);
        } else if (name == "payload") {
            Bytes p;
            if (!parse_hex(value, p)) return bad("bad payload hex");
            b.payload = std::move(p);
        } else if (name == "size" && parse_number(value, n) && n <= 65535) {
            // size and payload both set the payload, so in "payload=01,size=4" the later one wins
            // and the answer carries four pattern bytes.
            b.payload = pattern_payload(n);
        } else if (name == "prefix") {
            if (!parse_hex(value, b.prefix)) return bad("bad prefix hex");
        } else if (name == "times" && parse_number(value, n)) {
            b.times = static_cast<int>(n);
        } else {
            return bad(fmt::format("unknown action '{}'", action));
        }
    }
    return std::pair{static_cast<std::uint16_t>(code), std::move(b)};
}

}  // namespace zuv::fcsim
