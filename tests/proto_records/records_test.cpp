// The generated records of every .proto file exist under their packages' namespaces and
// round-trip through libprotobuf's own serializer, with the bytes that the wire format fixes.
#include <gtest/gtest.h>

#include <google/protobuf/empty.pb.h>

#include <string>

#include "config.pb.h"
#include "dxl.pb.h"
#include "gpio.pb.h"
#include "msp.pb.h"
#include "nav.pb.h"
#include "observer.pb.h"
#include "vis.pb.h"
#include "websocket.pb.h"

namespace {

// Builds a byte string from numbers, so zero bytes and high bytes need no escapes in string
// literals.
std::string bytes(std::initializer_list<unsigned char> b) { return std::string(b.begin(), b.end()); }

// Checks the exact serialized bytes, then parses them back and returns the copy so each test can
// check its fields. The checks are non-fatal, so a wrong wire still lets the parsed fields be
// inspected.
template <class T>
T round_trip(const T& in, const std::string& expected_wire) {
  std::string wire;
  EXPECT_TRUE(in.SerializeToString(&wire));
  EXPECT_EQ(wire, expected_wire) << in.GetTypeName();
  T out;
  EXPECT_TRUE(out.ParseFromString(wire));
  return out;
}

// Fields are written in field-number order, each as a one-byte tag and a one-byte varint, since
// every value is below 128.
TEST(ProtoRecords, MspFcVersion) {
  zuv::msp::FCVersion v;
  v.set_fc_version_major(1);
  v.set_fc_version_minor(2);
  v.set_fc_version_patch(3);
  auto out = round_trip(v, bytes({0x08, 0x01, 0x10, 0x02, 0x18, 0x03}));
  EXPECT_EQ(out.fc_version_patch(), 3u);
  EXPECT_EQ(zuv::msp::FCVersion::descriptor()->full_name(), "zuv.msp.FCVersion");
}

// A negative int32 is sign-extended to 64 bits, so its varint takes ten bytes, and the packed
// length prefix counts those ten.
TEST(ProtoRecords, MspRcPackedNegative) {
  zuv::msp::RC rc;
  rc.add_rc_channels(-1);
  auto out = round_trip(rc, bytes({0x0A, 0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
  ASSERT_EQ(out.rc_channels_size(), 1);
  EXPECT_EQ(out.rc_channels(0), -1);
}

// A record with every field at its default serializes to zero bytes.
TEST(ProtoRecords, EmptyIsNoBytes) {
  google::protobuf::Empty e;
  round_trip(e, "");
}

// A float is written as a tag followed by four fixed little-endian bytes.
TEST(ProtoRecords, NavAltitudeData) {
  zuv::nav::AltitudeData a;
  a.set_data(1.5f);
  auto out = round_trip(a, bytes({0x0D, 0x00, 0x00, 0xC0, 0x3F}));
  EXPECT_EQ(out.data(), 1.5f);
}

TEST(ProtoRecords, VisNestedMarkerPosition) {
  zuv::vis::ArucoData d;
  auto* m = d.add_markers();
  m->set_id(7);
  m->mutable_position()->set_y(2.0f);
  // markers{ id 7, position{ y 2.0 } }
  auto out = round_trip(d, bytes({0x0A, 0x09, 0x08, 0x07, 0x42, 0x05, 0x15, 0x00, 0x00, 0x00, 0x40}));
  ASSERT_EQ(out.markers_size(), 1);
  EXPECT_TRUE(out.markers(0).has_position());
  EXPECT_EQ(out.markers(0).position().y(), 2.0f);
  EXPECT_EQ(zuv::vis::QRCodeData::QRCode::descriptor()->full_name(), "zuv.vis.QRCodeData.QRCode");
}

// mutable_timing() alone makes the sub-record present, so it is written as a tag with a zero
// length, and has_timing() survives the round trip.
TEST(ProtoRecords, ConfigPresentEmptySubMessage) {
  zuv::config::TakeoffConfig t;
  t.mutable_timing();
  auto out = round_trip(t, bytes({0x2A, 0x00}));
  EXPECT_TRUE(out.has_timing());
}

// The packed rc_channels length is 12: two varint bytes for 1500 and ten for -1.
TEST(ProtoRecords, ObserverDroneState) {
  zuv::observer::DroneState s;
  s.set_pos_z(-2.0);
  s.set_api_parts(3);
  s.add_rc_channels(1500);
  s.add_rc_channels(-1);
  auto out = round_trip(s, bytes({0x19, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x30, 0x03, 0x42, 0x0C,
                                  0xDC, 0x0B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
  EXPECT_EQ(out.pos_z(), -2.0);
  ASSERT_EQ(out.rc_channels_size(), 2);
  EXPECT_EQ(out.rc_channels(1), -1);
}

// 200 is at least 128, so it takes two varint bytes and the packed length is 1 + 1 + 2 = 4.
TEST(ProtoRecords, DxlScanResponse) {
  zuv::dxl::DxlScanResponse r;
  for (unsigned id : {1u, 2u, 200u}) r.add_found_ids(id);
  auto out = round_trip(r, bytes({0x0A, 0x04, 0x01, 0x02, 0xC8, 0x01}));
  ASSERT_EQ(out.found_ids_size(), 3);
  EXPECT_EQ(out.found_ids(2), 200u);
}

// A bytes field is written verbatim after its length, and 640 needs a two-byte varint.
TEST(ProtoRecords, WebsocketCameraFrame) {
  zuv::websocket::CameraFrame f;
  f.set_jpeg_data(bytes({0xFF, 0xD8}));
  f.set_width(640);
  auto out = round_trip(f, bytes({0x0A, 0x02, 0xFF, 0xD8, 0x10, 0x80, 0x05}));
  EXPECT_EQ(out.width(), 640u);
}

// Like 640 above, 300 is at least 128 and takes two varint bytes.
TEST(ProtoRecords, GpioPinResponse) {
  zuv::gpio::PinResponse p;
  p.set_success(true);
  p.set_value(300);
  auto out = round_trip(p, bytes({0x08, 0x01, 0x10, 0xAC, 0x02}));
  EXPECT_TRUE(out.success());
  EXPECT_EQ(out.value(), 300u);
}

}  // namespace
