/*
 * Reads, checks and writes frame headers. parse_header only decodes the bytes at the front of a
 * buffer and records how many it used. check_header then judges that header against the role, the
 * unfinished message and the limits before any payload is read. append_header and append_frame
 * build outgoing frames, and apply_mask's offset lets a payload be (un)masked piece by piece.
 */
#include "websocket/client/frame.hpp"

#include "websocket/client/error.hpp"

#include <fmt/format.h>

namespace zuv::websocket::client {

std::optional<FrameHeader> parse_header(std::string_view bytes) {
    // Too few bytes give nothing rather than an error, so the caller reads more and tries again;
    // header_size then marks where the payload starts.
    if (bytes.size() < 2) return std::nullopt;
    const auto b0 = static_cast<std::uint8_t>(bytes[0]);
    const auto b1 = static_cast<std::uint8_t>(bytes[1]);
    FrameHeader h;
    h.fin = (b0 & 0x80) != 0;
    h.rsv = static_cast<std::uint8_t>((b0 >> 4) & 0x7);
    h.opcode = b0 & 0x0F;
    const bool masked = (b1 & 0x80) != 0;
    std::size_t pos = 2;
    std::uint64_t length = b1 & 0x7F;
    // A 7-bit length of 126 means a 16-bit big-endian length follows, and 127 means a 64-bit one.
    // For example, the bytes 0x7E 0x01 0x00 give a length of 256 and a 4-byte header when
    // unmasked.
    std::size_t extended = length == 126 ? 2 : length == 127 ? 8 : 0;
    if (bytes.size() < pos + extended) return std::nullopt;
    if (extended != 0) {
        length = 0;
        for (std::size_t k = 0; k < extended; ++k) length = (length << 8) | static_cast<std::uint8_t>(bytes[pos + k]);
        pos += extended;
    }
    if (masked) {
        if (bytes.size() < pos + 4) return std::nullopt;
        MaskKey key;
        for (std::size_t k = 0; k < 4; ++k) key[k] = static_cast<std::uint8_t>(bytes[pos + k]);
        h.mask = key;
        pos += 4;
    }
    h.length = length;
    h.header_size = pos;
    return h;
}

std::optional<core::Error> check_header(const FrameHeader& h, Role role, std::optional<std::uint64_t> partial,
                                        FrameLimits limits) {
    if (h.rsv != 0) return protocol_error("Reserved bits are non-zero");
    if (role == Role::client && h.mask) return protocol_error("Received a masked frame from server");
    if (role == Role::server && !h.mask) return protocol_error("Received an unmasked frame from client");
    // Control frames are checked without looking at partial, so a ping between two fragments of a
    // data message passes.
    if (h.is_control()) {
        if (h.opcode > static_cast<std::uint8_t>(Opcode::pong))
            return protocol_error(fmt::format("Unknown control frame type {}", h.opcode));
        if (!h.fin) return protocol_error("Fragmented control frame");
        if (h.length > 125) return protocol_error("Control frame too big (payload must be 125 bytes or less)");
        return std::nullopt;
    }
    if (h.opcode > static_cast<std::uint8_t>(Opcode::binary))
        return protocol_error(fmt::format("Unknown data frame type {}", h.opcode));
    const bool continuation = h.opcode == static_cast<std::uint8_t>(Opcode::continuation);
    if (continuation && !partial) return protocol_error("Continue frame but nothing to continue");
    if (!continuation && partial) return protocol_error("Received a new data frame while a message was unfinished");
    // Compared piece by piece, so that no announced length can wrap the sum.
    const std::uint64_t so_far = continuation ? *partial : 0;
    if (h.length > limits.max_message || so_far > limits.max_message - h.length) {
        // The sum is needed only for the error text, where it is clamped rather than wrapped. With
        // max_message 524288, partial 524000 and length 300, the check fails because 524000 >
        // 523988, and the message reads 524300 > 524288.
        const std::uint64_t total = h.length > UINT64_MAX - so_far ? UINT64_MAX : so_far + h.length;
        return too_long(total, limits.max_message);
    }
    // This runs after the message check, so a frame that breaks both limits reports the message
    // total.
    if (h.length > limits.max_frame) return too_long(h.length, limits.max_frame);
    return std::nullopt;
}

void apply_mask(char* data, std::size_t size, const MaskKey& key, std::size_t offset) {
    // (offset + i) & 3 keeps the key aligned with the payload position: a piece starting at
    // payload byte 6 is XORed with key[2] first.
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(data[i] ^ key[(offset + i) & 3]);
}

void append_header(std::string& out, Opcode opcode, bool fin, std::uint64_t length, const std::optional<MaskKey>& mask) {
    out.push_back(static_cast<char>((fin ? 0x80 : 0x00) | static_cast<std::uint8_t>(opcode)));
    const std::uint8_t mask_bit = mask ? 0x80 : 0x00;
    // The shortest form is used, always big-endian. For example, a length of 300 writes 126 and
    // then 0x01 0x2C, and 70000 takes the 8-byte form.
    if (length < 126) {
        out.push_back(static_cast<char>(mask_bit | length));
    } else if (length <= 0xFFFF) {
        out.push_back(static_cast<char>(mask_bit | 126));
        out.push_back(static_cast<char>(length >> 8));
        out.push_back(static_cast<char>(length & 0xFF));
    } else {
        out.push_back(static_cast<char>(mask_bit | 127));
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((length >> shift) & 0xFF));
    }
    if (mask) out.append(reinterpret_cast<const char*>(mask->data()), mask->size());
}

void append_frame(std::string& out, Opcode opcode, bool fin, std::string_view payload, const std::optional<MaskKey>& mask) {
    append_header(out, opcode, fin, payload.size(), mask);
    // The payload is masked in place after it is copied into out, so the caller's bytes are left
    // unchanged.
    const std::size_t start = out.size();
    out.append(payload);
    if (mask) apply_mask(out.data() + start, payload.size(), *mask);
}

}  // namespace zuv::websocket::client
