#pragma once
// Command record → MSP payload, one function per command. Each checks its request first and
// refuses it with the exact text the caller answers as InvalidArgument; a refused command
// queues nothing.

#include <cstddef>
#include <expected>
#include <string>

#include "msp.pb.h"
#include "msp/codec/encode.hpp"
#include "msp/payload/bytes.hpp"

namespace zuv::msp::payload {

using Built = std::expected<Payload, std::string>;

// The largest payload an MSP v2 frame can carry. A larger command is refused before it is
// queued: the link could never send it.
inline constexpr std::size_t kMaxPayload = codec::max_v2_payload;
inline constexpr std::string_view kPayloadTooLarge = "Size of data over that max of MSP v2 (65535 bytes)";

// RC and motor values the flight controller accepts, inclusive.
inline constexpr int kPulseMin = 950;
inline constexpr int kPulseMax = 2049;
inline constexpr int kMinChannels = 4;

Built set_name(const SetName& req);
Built reboot(const Reboot& req);
Built set_raw_rc(const SetRawRC& req);
Built set_head(const SetHead& req);
Built set_motor(const SetMotor& req);
Built set_led_colors(const SetLedColors& req);
Built set_led_strip_config(const SetLedStripConfig& req);
Built set_led_strip_mode_color(const SetLedStripModeColor& req);
Built bus_send(const DxlRawMessage& req);

// The count refusal shared by the RC command and the RC reply.
std::string fewer_channels_text(std::size_t received);

}  // namespace zuv::msp::payload
