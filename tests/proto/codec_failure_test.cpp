// Every decode failure, with the exact text a peer receives.
#include <gtest/gtest.h>

#include <string>

#include "proto/codec.hpp"
#include "support.hpp"

namespace {

using zuv::proto::test::hex;
using zuv::proto::test::make;

// One case in the table: the type name handed to make, the raw input, and the text expected after
// the fixed prefix that ExactTexts adds. Context entries in that text read "Record.field: " and
// are listed innermost first, so ArucoData's three-level case names Corners, then Aruco, then
// ArucoData.
struct Failure {
    const char* type;
    // A std::string rather than a const char*, because inputs such as the single 00 key hold zero
    // bytes that a C string would stop at.
    std::string bytes;
    const char* text;  // after "failed to decode Protobuf message: "
};

// Concatenates n copies of s. An n of zero or less gives an empty string. It builds the runs of
// 100 and 101 nested group keys below without writing them out.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Each row is decoded on its own into a fresh record. As a worked varint, "80 80 80 80 10" gives 0
// from each of the four 0x80 bytes (continuation bit only), then 0x10 at shift 28, so 16·2^28 =
// 2^32 = 4294967296. That is past the 32-bit key range, so the size error is reported rather than
// a tag or wire type error. The group rows use 7B and 7C, keys of field 15 with wire types 3
// (start group) and 4 (end group).
const Failure kFailures[] = {
    // The key itself: no context entry for its own level.
    {"zuv.msp.ApiVersion", hex("00"), "invalid tag value: 0"},
    {"zuv.msp.ApiVersion", hex("07"), "invalid wire type value: 7"},
    {"zuv.msp.ApiVersion", hex("0E"), "invalid wire type value: 6"},
    {"zuv.msp.ApiVersion", hex("80"), "invalid varint"},
    {"zuv.msp.ApiVersion", hex("80 80 80 80 10"), "invalid key value: 4294967296"},
    // Checked in order: the key's size before its wire type, the wire type before the number.
    {"zuv.msp.ApiVersion", hex("FF FF FF FF 1F"), "invalid key value: 8589934591"},
    {"zuv.msp.ApiVersion", hex("10 02 07"), "invalid wire type value: 7"},
    // Values of declared fields carry their record and field.
    {"zuv.msp.ApiVersion", hex("08"), "ApiVersion.msp_protocol_version: invalid varint"},
    {"zuv.msp.ApiVersion", hex("0A 00"),
     "ApiVersion.msp_protocol_version: invalid wire type: LengthDelimited (expected Varint)"},
    {"zuv.msp.ApiVersion", hex("0B"), "ApiVersion.msp_protocol_version: invalid wire type: StartGroup (expected Varint)"},
    {"zuv.msp.ApiVersion", hex("0C"), "ApiVersion.msp_protocol_version: invalid wire type: EndGroup (expected Varint)"},
    {"zuv.msp.Attitude", hex("08 FF FF FF FF FF FF FF FF FF 02"), "Attitude.roll: invalid varint"},
    {"zuv.msp.Attitude", hex("08 FF FF FF FF FF FF FF FF FF FF 01"), "Attitude.roll: invalid varint"},
    {"zuv.msp.Attitude", hex("10 01 18 FF"), "Attitude.yaw: invalid varint"},
    {"zuv.msp.FCVersion", hex("0A 00"),
     "FcVersion.fc_version_major: invalid wire type: LengthDelimited (expected Varint)"},
    {"zuv.msp.UID", hex("09 00 00 00 00 00 00 00 00"), "Uid.uid0: invalid wire type: SixtyFourBit (expected Varint)"},
    {"zuv.msp.Name", hex("0A 01 FF"), "Name.craft_name: invalid string value: data is not UTF-8 encoded"},
    {"zuv.msp.Name", hex("0A 05 41"), "Name.craft_name: buffer underflow"},
    {"zuv.msp.Name", hex("08 01"), "Name.craft_name: invalid wire type: Varint (expected LengthDelimited)"},
    {"zuv.msp.BoardInfo", hex("0A 02 C0 80"),
     "BoardInfo.board_identifier: invalid string value: data is not UTF-8 encoded"},
    {"zuv.msp.BoardInfo", hex("32 03 ED A0 80"), "BoardInfo.target_name: invalid string value: data is not UTF-8 encoded"},
    {"zuv.msp.Position", hex("09 00 00 00"), "Position.x: buffer underflow"},
    {"zuv.msp.Position", hex("08 00"), "Position.x: invalid wire type: Varint (expected SixtyFourBit)"},
    {"zuv.nav.AltitudeData", hex("0D 00 00"), "AltitudeData.data: buffer underflow"},
    {"zuv.nav.AltitudeData", hex("09 00 00 00 00 00 00 00 00"),
     "AltitudeData.data: invalid wire type: SixtyFourBit (expected ThirtyTwoBit)"},
    // Repeated scalars: packed runs and single elements.
    {"zuv.msp.RC", hex("0A 05 DC 0B"), "Rc.rc_channels: buffer underflow"},
    {"zuv.msp.RC", hex("0A 01 DC 0B"), "Rc.rc_channels: delimited length exceeded"},
    {"zuv.msp.RC", hex("0A 01 DC"), "Rc.rc_channels: invalid varint"},
    {"zuv.msp.RC", hex("0D 00 00 00 00"), "Rc.rc_channels: invalid wire type: ThirtyTwoBit (expected Varint)"},
    {"zuv.msp.SetRawRC", hex("09 00 00 00 00 00 00 00 00"),
     "SetRawRc.rc_channels: invalid wire type: SixtyFourBit (expected Varint)"},
    {"zuv.vis.CameraParameters", hex("22 02 28 00"),
     "Intrinsics.distortion: CameraParameters.intrinsics: invalid wire type: Varint (expected ThirtyTwoBit)"},
    {"zuv.vis.CameraParameters", hex("22 04 2A 02 00 00"),
     "Intrinsics.distortion: CameraParameters.intrinsics: buffer underflow"},
    {"zuv.vis.CameraParameters", hex("22 06 2A 03 00 00 80 3F"),
     "Intrinsics.distortion: CameraParameters.intrinsics: delimited length exceeded"},
    // Nested records: innermost entry first.
    {"zuv.msp.SetLedColors", hex("12 02 0A 00"),
     "LedColor.hue: SetLedColors.color: invalid wire type: LengthDelimited (expected Varint)"},
    {"zuv.msp.SetLedColors", hex("12 05 08"), "SetLedColors.color: buffer underflow"},
    {"zuv.msp.SetLedColors", hex("12 01 08 01"), "SetLedColors.color: delimited length exceeded"},
    {"zuv.msp.SetLedColors", hex("12 02 00 00"), "SetLedColors.color: invalid tag value: 0"},
    {"zuv.msp.SetLedColors", hex("12 80"), "SetLedColors.color: invalid varint"},
    {"zuv.msp.SetLedColors", hex("10 01"), "SetLedColors.color: invalid wire type: Varint (expected LengthDelimited)"},
    {"zuv.msp.LedColors", hex("0A 02 08 80"), "LedColor.hue: LedColors.colors: invalid varint"},
    {"zuv.vis.QRCodeData", hex("0A 02 08 00"),
     "QrCode.data: QrCodeData.codes: invalid wire type: Varint (expected LengthDelimited)"},
    {"zuv.vis.QRCodeData", hex("0A 03 0A 01 FE"), "QrCode.data: QrCodeData.codes: invalid string value: data is not UTF-8 encoded"},
    {"zuv.vis.ArucoData", hex("0A 04 12 02 08 00"),
     "Corners.x: Aruco.corners: ArucoData.markers: invalid wire type: Varint (expected ThirtyTwoBit)"},
    {"zuv.vis.ArucoData", hex("0A 04 42 02 15 00"), "Vector3.y: Aruco.position: ArucoData.markers: buffer underflow"},
    {"zuv.config.MspConfig", hex("0A 02 10 80"), "GrpcConfig.port: MspConfig.grpc: invalid varint"},
    {"zuv.dxl.DxlDeviceRequest", hex("0A 00"), "DxlDeviceRequest.id: invalid wire type: LengthDelimited (expected Varint)"},
    {"zuv.dxl.DxlScanResponse", hex("0A 03 01 02"), "DxlScanResponse.found_ids: buffer underflow"},
    {"zuv.msp.DxlRawMessage", hex("0A 04 01"), "DxlRawMessage.data: buffer underflow"},
    // Skipping undeclared fields: no entry for their own level.
    {"zuv.msp.ApiVersion", hex("78"), "invalid varint"},
    {"zuv.msp.ApiVersion", hex("79 00 00 00 00 00 00 00"), "buffer underflow"},
    {"zuv.msp.ApiVersion", hex("7D 00 00 00"), "buffer underflow"},
    {"zuv.msp.ApiVersion", hex("7A 02 00"), "buffer underflow"},
    {"zuv.msp.ApiVersion", hex("7A"), "invalid varint"},
    {"zuv.msp.ApiVersion", hex("7C"), "unexpected end group tag"},
    {"zuv.msp.ApiVersion", hex("7B 84 01"), "unexpected end group tag"},
    {"zuv.msp.ApiVersion", hex("7B 08 01"), "invalid varint"},
    {"zuv.msp.ApiVersion", hex("7B 00"), "invalid tag value: 0"},
    {"zuv.msp.GetDataRequest", hex("08"), "invalid varint"},
    {"google.protobuf.Empty", hex("0C"), "unexpected end group tag"},
    {"zuv.msp.SetLedColors", hex("12 01 7C"), "SetLedColors.color: unexpected end group tag"},
    // The nesting budget: 100 levels of groups fit, the 101st does not.
    {"zuv.msp.ApiVersion", repeat(hex("7B"), 101) + repeat(hex("7C"), 101), "recursion limit reached"},
    // Inside a nested record one level of the budget is already spent.
    {"zuv.msp.SetLedColors", hex("12 C8 01") + repeat(hex("7B"), 100) + repeat(hex("7C"), 100),
     "SetLedColors.color: recursion limit reached"},
};

// Every row must fail with the prefixed text and must leave the record empty. ByteSizeLong of 0 is
// libprotobuf's own measure that no field is set.
TEST(CodecFailures, ExactTexts) {
    for (const Failure& f : kFailures) {
        // Tags any failure in this iteration with the type and input bytes, so the failing row can
        // be found among the many rows.
        SCOPED_TRACE(std::string(f.type) + " <- " + zuv::proto::test::to_hex(f.bytes));
        const auto record = make(f.type);
        // make supplies a fresh record for every row, so state left by an earlier row cannot
        // affect a later one.
        const auto result = zuv::proto::decode_into(f.bytes, *record);
        // ASSERT_FALSE returns from the whole test body. result.error() is therefore never read
        // from a successful result, and the remaining rows are skipped after the first unexpected
        // success.
        ASSERT_FALSE(result.has_value());
        // The prefix is the same for every failure, so the table lists only the part after it.
        EXPECT_EQ(result.error(), std::string("failed to decode Protobuf message: ") + f.text);
        // Nothing of a partly decoded record survives.
        EXPECT_EQ(record->ByteSizeLong(), 0u);
    }
}

// This is the counterpart of the 101-level row. 100 nested start-group keys for field 15, closed
// by 100 matching end-group keys, stay within the nesting budget and are skipped as one undeclared
// field.
TEST(CodecFailures, HundredNestedGroupsAreSkipped) {
    const auto record = make("zuv.msp.ApiVersion");
    // The trailing 10 02 sets field 2 (api_version_major) to 2 after the group has been skipped.
    // This shows that decoding resumes correctly after the deepest allowed nesting.
    const std::string bytes = repeat(hex("7B"), 100) + repeat(hex("7C"), 100) + hex("10 02");
    ASSERT_TRUE(zuv::proto::decode_into(bytes, *record).has_value());
    // Re-encoding gives only those two bytes, so nothing from the skipped group was kept.
    EXPECT_EQ(zuv::proto::test::to_hex(zuv::proto::encode(*record)), "10 02");
}

}  // namespace
