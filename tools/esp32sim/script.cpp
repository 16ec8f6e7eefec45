/*
 * Parses the text form of a board script into a Script. parse_script splits the text at the first
 * colon into its trigger and a comma-separated list of actions. Each action goes to action, which
 * fills the script's Behaviour or its times count, using number, hex_bytes and segments to read
 * the values. Any malformed piece fails the whole text with one error that quotes it.
 */
#include "esp32sim/script.hpp"

#include <fmt/format.h>

#include <charconv>
#include <string>

namespace zuv::esp32sim {

namespace {

// The whole text must be consumed and fit in T: "12x" fails, "256" fails for std::uint8_t as out
// of range, and "" fails.
template <class T>
bool number(std::string_view text, T& out) {
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return !text.empty() && ec == std::errc{} && ptr == text.data() + text.size();
}

// Two hex digits per byte: "0aff" appends 0x0A and 0xFF. Odd length or a non-hex pair fails; bytes
// appended before the failure stay in out, but the script is rejected anyway.
bool hex_bytes(std::string_view text, Bytes& out) {
    if (text.size() % 2 != 0) return false;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        std::uint8_t b = 0;
        const auto [ptr, ec] = std::from_chars(text.data() + i, text.data() + i + 2, b, 16);
        if (ec != std::errc{} || ptr != text.data() + i + 2) return false;
        out.push_back(b);
    }
    return true;
}

// The optional "@MS" suffix is taken off first, then the sizes are split at '/': "2/1@5" gives
// segments {2, 1} and a 5 ms gap. A zero or empty size fails. Without '@' the gap keeps its
// default.
bool segments(std::string_view text, Behaviour& b) {
    if (const auto at = text.find('@'); at != std::string_view::npos) {
        long long ms = 0;
        if (!number(text.substr(at + 1), ms)) return false;
        b.gap = std::chrono::milliseconds(ms);
        text = text.substr(0, at);
    }
    while (!text.empty()) {
        const auto slash = text.find('/');
        std::size_t n = 0;
        if (!number(text.substr(0, slash), n) || n == 0) return false;
        b.segments.push_back(n);
        text = slash == std::string_view::npos ? std::string_view{} : text.substr(slash + 1);
    }
    return !b.segments.empty();
}

// The name runs up to the first '=' and the value follows it. has_value tells "silent" from
// "silent=", which fails. A repeated action overwrites the earlier one, except split and extra,
// which append.
bool action(std::string_view item, Script& s) {
    const auto eq = item.find('=');
    const auto name = item.substr(0, eq);
    const auto value = eq == std::string_view::npos ? std::string_view{} : item.substr(eq + 1);
    const bool has_value = eq != std::string_view::npos;
    Behaviour& b = s.behaviour;
    long long ms = 0;
    if (name == "status" && has_value) {
        std::uint8_t st = 0;
        if (!number(value, st)) return false;
        b.status = st;
    } else if (name == "value" && has_value) {
        std::uint16_t v = 0;
        if (!number(value, v)) return false;
        b.value = v;
    } else if (name == "delay" && number(value, ms)) {
        b.delay = std::chrono::milliseconds(ms);
    } else if (name == "silent" && !has_value) {
        b.silent = true;
    } else if (name == "split" && has_value) {
        return segments(value, b);
    } else if (name == "close") {
        std::size_t n = 0;
        if (has_value && !number(value, n)) return false;
        b.close_after = n;
    } else if (name == "reset" && !has_value) {
        b.reset = true;
    } else if (name == "extra" && has_value) {
        return hex_bytes(value, b.extra);
    } else if (name == "drop" && !has_value) {
        b.drop = true;
    } else if (name == "stop" && !has_value) {
        b.stop = true;
    } else if (name == "times" && has_value) {
        return number(value, s.times) && s.times > 0;
    } else {
        return false;
    }
    return true;
}

}  // namespace

// For example "pin=3:value=7,times=2" gives When::pin, number 3, value 7 and two matches. "accept"
// leaves number at 0, which is the number the simulator looks accept scripts up under. "request=0"
// and "pin=256" are rejected. Every action parses under any trigger.
core::Result<Script> parse_script(std::string_view text) {
    const auto bad = [&] { return core::fail(fmt::format("bad script: {}", text)); };
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return bad();
    const auto when = text.substr(0, colon);
    Script s;
    if (when == "accept") {
        s.when = Script::When::accept;
    } else if (when.starts_with("request=") && number(when.substr(8), s.number) && s.number > 0) {
        s.when = Script::When::request;
    } else if (when.starts_with("pin=") && number(when.substr(4), s.number) && s.number <= 255) {
        s.when = Script::When::pin;
    } else {
        return bad();
    }
    std::string_view rest = text.substr(colon + 1);
    // "accept:" with no actions is rejected.
    if (rest.empty()) return bad();
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        if (!action(rest.substr(0, comma), s)) return bad();
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
    return s;
}

}  // namespace zuv::esp32sim
