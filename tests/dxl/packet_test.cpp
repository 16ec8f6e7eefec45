// Instruction packets byte for byte, and the status-packet checks in their order: each case is a
// reply and the first check it fails (or the parameters it yields).

#include <gtest/gtest.h>

#include "dxl/packet.hpp"
#include "support/hex.hpp"

namespace zuv::dxl::testing {
namespace {

using Kind = DxlError::Kind;
using test_support::hex;
using test_support::to_hex;

// Each expected string follows the checksum these packets share: in "FF FF 01 02 01 FB" the bytes
// after the header, 01+02+01, sum to 4, and FB is 0xFF minus 4. For READ id 1 @26 x2 the sum is
// 0x23, and 0xFF minus 0x23 is 0xDC.
TEST(DxlPacket, InstructionPacketsMatchTheWorkedExamples) {
    struct Case {
        const char* what;
        Bytes packet;
        const char* expected;
    };
    // write_packet can refuse, so it is dereferenced here because every payload fits. LEN counts
    // the address, the data and 2: one data byte gives 04, three give 06.
    const Case cases[] = {
        {"PING id 1", ping_packet(1), "FF FF 01 02 01 FB"},
        {"PING id 0", ping_packet(0), "FF FF 00 02 01 FC"},
        {"PING id 253", ping_packet(253), "FF FF FD 02 01 FF"},
        {"READ id 1 @26 x2", read_packet(1, 26, 2), "FF FF 01 04 02 1A 02 DC"},
        {"READ id 5 @26 x6 (joystick)", read_packet(5, 26, 6), "FF FF 05 04 02 1A 06 D4"},
        {"READ id 9 @24 x12 (temperature)", read_packet(9, 24, 12), "FF FF 09 04 02 18 0C CC"},
        {"WRITE id 1 @30 01", *write_packet(1, 30, hex("01")), "FF FF 01 04 03 1E 01 D8"},
        {"WRITE id 1 @26 10 27 32", *write_packet(1, 26, hex("10 27 32")), "FF FF 01 06 03 1A 10 27 32 72"},
        {"WRITE id 7 @30 01 (encoder reset)", *write_packet(7, 30, hex("01")), "FF FF 07 04 03 1E 01 D2"},
        {"WRITE id 3 @26 E8 03 32 (buzzer)", *write_packet(3, 26, hex("E8 03 32")), "FF FF 03 06 03 1A E8 03 32 BC"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_hex(c.packet), c.expected) << c.what;
}

// Seven bytes surround the data: two header bytes, id, LEN, instruction, address and checksum. 252
// data bytes make LEN 252+1+2 = 255, the most a byte holds, and 253 would need 256.
TEST(DxlPacket, WriteDataFitsLenUpTo252DataBytes) {
    const Bytes data252(252, 0xAB);
    auto packet = write_packet(1, 26, data252);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->size(), 252u + 7);
    EXPECT_EQ((*packet)[3], 255);
    // The checksum spans from the id to the byte before it, which skips the two header bytes and
    // leaves out the last byte.
    EXPECT_EQ(packet->back(), checksum(ByteView(*packet).subspan(2, packet->size() - 3)));

    const Bytes data253(253, 0xAB);
    auto refused = write_packet(1, 26, data253);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "BadPacket");
}

// Order the cases show: fewer than six bytes is EmptyResponse before the header is read. Then a
// bad header, a LEN below 2, or a reply shorter than LEN plus 4 is BadPacket, then the checksum is
// checked. Only a reply that passes all of these reports its error byte.
TEST(DxlPacket, StatusChecksRunInOrderAndTheFirstFailureDecides) {
    struct Case {
        const char* what;
        const char* reply;
        std::optional<DxlError> error;  // or the parameters below
        // Left empty for the error cases, where it is never compared.
        const char* parameters = "";
    };
    const Case cases[] = {
        {"good, parameters 34 12", "FF FF 01 04 00 34 12 B4", {}, "34 12"},
        {"good, no parameters", "FF FF 01 02 00 FC", {}, ""},
        {"another id is accepted", "FF FF 07 02 00 F6", {}, ""},
        {"bytes after the checksum are ignored", "FF FF 01 04 00 34 12 B4 00 FF 13", {}, "34 12"},
        {"1 byte", "FF", DxlError{Kind::EmptyResponse}},
        {"5 bytes", "FF FF 01 02 00", DxlError{Kind::EmptyResponse}},
        {"5 bytes, bad header too", "00 00 00 00 00", DxlError{Kind::EmptyResponse}},
        {"first header byte", "FE FF 01 02 00 FC", DxlError{Kind::BadPacket}},
        {"second header byte", "FF FE 01 02 00 FC", DxlError{Kind::BadPacket}},
        {"bad header before bad checksum", "FF 00 01 02 00 00", DxlError{Kind::BadPacket}},
        {"LEN 1", "FF FF 01 01 00 FD", DxlError{Kind::BadPacket}},
        {"LEN 0", "FF FF 01 00 00 FE", DxlError{Kind::BadPacket}},
        // LEN 4 needs 8 bytes: the check comes before any checksum byte is read.
        {"shorter than LEN says", "FF FF 01 04 00 34 12", DxlError{Kind::BadPacket}},
        {"LEN 255 in 6 bytes", "FF FF 01 FF 00 00", DxlError{Kind::BadPacket}},
        {"bad checksum", "FF FF 01 04 00 34 12 B5", DxlError{Kind::ChecksumError}},
        {"bad checksum wins over the error byte", "FF FF 01 02 04 F9", DxlError{Kind::ChecksumError}},
        {"error byte 4", "FF FF 01 02 04 F8", DxlError{Kind::StatusError, 4}},
        {"error byte 128", "FF FF 01 02 80 7C", DxlError{Kind::StatusError, 128}},
    };
    for (const auto& c : cases) {
        const Bytes reply = hex(c.reply);
        auto checked = check_status(reply);
        if (c.error) {
            ASSERT_FALSE(checked) << c.what;
            // Equality includes the error byte, so StatusError 4 and StatusError 128 differ.
            EXPECT_EQ(checked.error(), *c.error) << c.what;
        } else {
            // The streamed message is only built when the assertion fails, so error() is reached
            // only when check_status returned one.
            ASSERT_TRUE(checked) << c.what << ": " << checked.error().text();
            EXPECT_EQ(to_hex(*checked), c.parameters) << c.what;
        }
    }
}

TEST(DxlPacket, ErrorTexts) {
    EXPECT_EQ((DxlError{Kind::BadPacket}).text(), "BadPacket");
    EXPECT_EQ((DxlError{Kind::ChecksumError}).text(), "ChecksumError");
    EXPECT_EQ((DxlError{Kind::Timeout}).text(), "Timeout");
    // A StatusError's text carries its byte in decimal, and 255 checks the top of the range.
    EXPECT_EQ((DxlError{Kind::StatusError, 4}).text(), "StatusError(4)");
    EXPECT_EQ((DxlError{Kind::StatusError, 255}).text(), "StatusError(255)");
    EXPECT_EQ((DxlError{Kind::EmptyResponse}).text(), "EmptyResponse");
}

}  // namespace
}  // namespace zuv::dxl::testing
