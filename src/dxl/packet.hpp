#pragma once
// Dynamixel protocol 1.0 packets: the instruction packets this service sends and the checks a
// status packet must pass before its parameters are believed.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace zuv::dxl {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

namespace instruction {
inline constexpr std::uint8_t ping = 0x01;
inline constexpr std::uint8_t read_data = 0x02;
inline constexpr std::uint8_t write_data = 0x03;
}  // namespace instruction

// LEN is one byte and counts the parameters plus two, so a WRITE_DATA carries at most 253
// parameters: the start address and 252 data bytes.
inline constexpr std::size_t kMaxParameters = 253;

// Why a status packet was not believed, in the order the checks are declared.
struct DxlError {
    enum class Kind : std::uint8_t { BadPacket, ChecksumError, Timeout, StatusError, EmptyResponse };
    Kind kind;
    std::uint8_t status = 0;  // the module's error byte, for StatusError

    // "BadPacket", "ChecksumError", "Timeout", "StatusError(4)", "EmptyResponse"
    [[nodiscard]] std::string text() const;
    friend bool operator==(const DxlError&, const DxlError&) = default;
};

// The low 8 bits of the sum of `bytes`, inverted.
std::uint8_t checksum(ByteView bytes);

Bytes ping_packet(std::uint8_t id);
Bytes read_packet(std::uint8_t id, std::uint8_t address, std::uint8_t count);
// BadPacket when the address and `data` together exceed what LEN can count.
std::expected<Bytes, DxlError> write_packet(std::uint8_t id, std::uint8_t address, ByteView data);

// The status packet a module answers with (for the bus emulator and tests).
Bytes status_packet(std::uint8_t id, std::uint8_t error, ByteView parameters);

// The status packet's parameters (a view into `reply`), or the first check it fails: length,
// header, LEN, length for LEN, checksum, then the module's error byte. Bytes after the checksum
// and the packet's id are not looked at.
std::expected<ByteView, DxlError> check_status(ByteView reply);

}  // namespace zuv::dxl
