/*
 * Turns each command request into its MSP payload. Every builder checks its fields first and
 * returns a refusal text, or else writes the fields least significant byte first. `must_fit`
 * produces one field's range text, and `first_failure` picks the first refusal in a list.
 * `u16_list` packs repeated values as two bytes each. The checks here cover field ranges only; the
 * frame size limit is applied later by the caller.
 */
#include "msp/payload/commands.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <optional>

#include "msp/payload/led_word.hpp"

namespace zuv::msp::payload {
namespace {

template <class T>
std::optional<std::string> must_fit(std::uint32_t value, std::string_view field) {
    // A value that fails produces text like "hue must fit in u16" for a hue of 70000, whose limit
    // is 65535.
    if (value <= std::numeric_limits<T>::max()) return std::nullopt;
    if constexpr (sizeof(T) == 1) {
        return fmt::format("{} must fit in u8", field);
    } else {
        return fmt::format("{} must fit in u16", field);
    }
}

// Runs the checks in order; the first failure is the answer.
std::optional<std::string> first_failure(std::initializer_list<std::optional<std::string>> checks) {
    // Every check in the list has already been computed as an argument. Only the order decides
    // which message is reported.
    for (const auto& c : checks) {
        if (c) return c;
    }
    return std::nullopt;
}

Payload bytes_of(const std::string& s) { return Payload(s.begin(), s.end()); }

template <class Values>
Payload u16_list(const Values& values) {
    Payload out;
    out.reserve(2 * static_cast<std::size_t>(values.size()));
    // Each value keeps only its low 16 bits. Callers range-check first, so values from 950 to 2049
    // arrive intact.
    for (auto v : values) put_u16(out, static_cast<std::uint32_t>(v));
    return out;
}

}  // namespace

std::string fewer_channels_text(std::size_t received) {
    return fmt::format("fewer channels were received than expected; >=4 were expected, but {} were received",
                       received);
}

// The name's bytes are sent raw, with no terminator or length limit here.
Built set_name(const SetName& req) { return bytes_of(req.craft_name()); }

// A reboot carries an empty payload.
Built reboot(const Reboot&) { return Payload{}; }

Built set_raw_rc(const SetRawRC& req) {
    const auto& ch = req.rc_channels();
    // Three channels, for example, are refused with the shared count text. Exactly four or more
    // pass on to the range check.
    if (ch.size() < kMinChannels) return std::unexpected(fewer_channels_text(static_cast<std::size_t>(ch.size())));
    for (int i = 0; i < ch.size(); ++i) {
        // The first channel outside 950..2049 is refused, named by its zero-based index. Channel 2
        // at 900 gives "… channel: 2 900".
        if (ch[i] < kPulseMin || ch[i] > kPulseMax) {
            return std::unexpected(fmt::format("Out of bounds in set_rc_cmd in channel: {} {}", i, ch[i]));
        }
    }
    // Eight channels become 16 bytes.
    return u16_list(ch);
}

Built set_head(const SetHead& req) {
    // A heading up to 65535 passes; it is sent as two bytes.
    if (auto bad = must_fit<std::uint16_t>(req.heading(), "heading")) return std::unexpected(*bad);
    Payload out;
    put_u16(out, req.heading());
    return out;
}

Built set_motor(const SetMotor& req) {
    const auto& values = req.motor_values();
    // There is no minimum motor count, so an empty list yields an empty payload.
    for (int i = 0; i < values.size(); ++i) {
        if (values[i] < static_cast<std::uint32_t>(kPulseMin) || values[i] > static_cast<std::uint32_t>(kPulseMax)) {
            return std::unexpected(fmt::format("Out of bounds in set_motor_cmd in motor: {} {}", i, values[i]));
        }
    }
    return u16_list(values);
}

Built set_led_colors(const SetLedColors& req) {
    // A missing color message is refused before any field is read, so defaults are never sent.
    if (!req.has_color()) return std::unexpected(std::string("Missing color"));
    const LedColor& c = req.color();
    if (auto bad = first_failure({must_fit<std::uint8_t>(req.color_index(), "color_index"),
                                  must_fit<std::uint16_t>(c.hue(), "hue"),
                                  must_fit<std::uint8_t>(c.saturation(), "saturation"),
                                  must_fit<std::uint8_t>(c.value(), "value")})) {
        return std::unexpected(*bad);
    }
    // Five bytes: index, hue as two bytes, saturation, value.
    Payload out;
    put_u8(out, req.color_index());
    put_u16(out, c.hue());
    put_u8(out, c.saturation());
    put_u8(out, c.value());
    return out;
}

Built set_led_strip_config(const SetLedStripConfig& req) {
    if (!req.has_config()) return std::unexpected(std::string("Missing config"));
    if (auto bad = must_fit<std::uint8_t>(req.led_index(), "led_index")) return std::unexpected(*bad);
    Payload out;
    put_u8(out, req.led_index());
    // One index byte followed by the four-byte LED word, five bytes in all. `led_word` masks each
    // field to its width.
    put_u32(out, led_word(req.config()));
    return out;
}

Built set_led_strip_mode_color(const SetLedStripModeColor& req) {
    if (auto bad = first_failure({must_fit<std::uint8_t>(req.mode_index(), "mode_index"),
                                  must_fit<std::uint8_t>(req.direction_or_special_index(), "direction_or_special_index"),
                                  must_fit<std::uint8_t>(req.color_index(), "color_index")})) {
        return std::unexpected(*bad);
    }
    // Three single bytes in this fixed order: mode, direction or special index, color.
    Payload out;
    put_u8(out, req.mode_index());
    put_u8(out, req.direction_or_special_index());
    put_u8(out, req.color_index());
    return out;
}

// The bus message is sent as its raw bytes, unchecked.
Built bus_send(const DxlRawMessage& req) { return bytes_of(req.data()); }

}  // namespace zuv::msp::payload
