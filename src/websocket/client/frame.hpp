#pragma once
// RFC 6455 frames on the wire: the header read from the front of a byte buffer, and whole frames
// written, masked (the client's) or plain (a server's, as the camera emulator writes them).

#include "core/error.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zuv::websocket::client {

enum class Opcode : std::uint8_t {
    continuation = 0x0,
    text = 0x1,
    binary = 0x2,
    close = 0x8,
    ping = 0x9,
    pong = 0xA,
};

using MaskKey = std::array<std::uint8_t, 4>;

struct FrameHeader {
    bool fin = false;
    std::uint8_t rsv = 0;      // the three reserved bits, 0 without extensions
    std::uint8_t opcode = 0;   // as sent; not every value is an Opcode
    std::optional<MaskKey> mask;
    std::uint64_t length = 0;  // payload length as announced
    std::size_t header_size = 0;

    [[nodiscard]] bool is_control() const { return (opcode & 0x8) != 0; }
};

// The header at the front of `bytes`, or nothing while more bytes are needed.
std::optional<FrameHeader> parse_header(std::string_view bytes);

// The client masks what it sends and refuses masked frames; a server (the camera emulator) the
// other way round.
enum class Role { client, server };

struct FrameLimits {
    std::uint64_t max_message = 0;  // a whole message, fragments added up
    std::uint64_t max_frame = 0;    // one frame's payload
};

// Everything a frame header may break, found before any of its payload is read: reserved bits,
// masking for the role, the rules of control frames, the order of fragments and the size limits.
// `partial` is the size of the unfinished data message so far, none between messages.
std::optional<core::Error> check_header(const FrameHeader& h, Role role, std::optional<std::uint64_t> partial,
                                        FrameLimits limits);

// XORs `data` with the key, `offset` being the position of data[0] within the payload.
void apply_mask(char* data, std::size_t size, const MaskKey& key, std::size_t offset = 0);

// Appends a whole frame: header, then the payload (masked with `mask` when given).
void append_frame(std::string& out, Opcode opcode, bool fin, std::string_view payload,
                  const std::optional<MaskKey>& mask = std::nullopt);
// Appends only a header, for a payload the writer produces itself.
void append_header(std::string& out, Opcode opcode, bool fin, std::uint64_t length,
                   const std::optional<MaskKey>& mask = std::nullopt);

}  // namespace zuv::websocket::client
