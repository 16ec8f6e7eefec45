#include "dxl/packet.hpp"

#include <fmt/format.h>

namespace zuv::dxl {

namespace {

// Both kinds of packet have one layout: header, id, LEN, one byte, parameters, checksum.
Bytes packet(std::uint8_t id, std::uint8_t instr, ByteView parameters) {
    // Sized once for the whole packet (header, parameters, checksum): growing a five-byte vector
    // in the insert below sets off g++ 12's -Warray-bounds at -O3, although no byte is out of range.
    Bytes out;
    out.reserve(5 + parameters.size() + 1);
    out.assign({0xFF, 0xFF, id, static_cast<std::uint8_t>(parameters.size() + 2), instr});
    out.insert(out.end(), parameters.begin(), parameters.end());
    out.push_back(checksum(ByteView(out).subspan(2)));
    return out;
}

}  // namespace

std::string DxlError::text() const {
    switch (kind) {
        case Kind::BadPacket: return "BadPacket";
        case Kind::ChecksumError: return "ChecksumError";
        case Kind::Timeout: return "Timeout";
        case Kind::StatusError: return fmt::format("StatusError({})", status);
        case Kind::EmptyResponse: return "EmptyResponse";
    }
    return "BadPacket";
}

std::uint8_t checksum(ByteView bytes) {
    unsigned sum = 0;
    for (auto b : bytes) sum += b;
    return static_cast<std::uint8_t>(~sum);
}

Bytes status_packet(std::uint8_t id, std::uint8_t error, ByteView parameters) { return packet(id, error, parameters); }

Bytes ping_packet(std::uint8_t id) { return packet(id, instruction::ping, {}); }

Bytes read_packet(std::uint8_t id, std::uint8_t address, std::uint8_t count) {
    const std::uint8_t parameters[] = {address, count};
    return packet(id, instruction::read_data, parameters);
}

std::expected<Bytes, DxlError> write_packet(std::uint8_t id, std::uint8_t address, ByteView data) {
    if (data.size() + 1 > kMaxParameters) return std::unexpected(DxlError{DxlError::Kind::BadPacket});
    Bytes parameters{address};
    parameters.insert(parameters.end(), data.begin(), data.end());
    return packet(id, instruction::write_data, parameters);
}

std::expected<ByteView, DxlError> check_status(ByteView r) {
    using Kind = DxlError::Kind;
    if (r.size() < 6) return std::unexpected(DxlError{Kind::EmptyResponse});
    if (r[0] != 0xFF || r[1] != 0xFF) return std::unexpected(DxlError{Kind::BadPacket});
    const std::size_t len = r[3];
    if (len < 2) return std::unexpected(DxlError{Kind::BadPacket});
    // Checked before any byte of the checksum is read, so a short reply never reads past its end.
    if (r.size() < len + 4) return std::unexpected(DxlError{Kind::BadPacket});
    if (checksum(r.subspan(2, len + 1)) != r[len + 3]) return std::unexpected(DxlError{Kind::ChecksumError});
    if (r[4] != 0) return std::unexpected(DxlError{Kind::StatusError, r[4]});
    return r.subspan(5, len - 2);
}

}  // namespace zuv::dxl
