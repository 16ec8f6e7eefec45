// Replies of the navigation and vision managers as the routes write them: every field, keys in
// byte order, floats widened, non-finite floats as null, absent messages as null.

#include "gateway/support.hpp"

#include "nav.pb.h"
#include "vis.pb.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

namespace zuv::gateway::test {
namespace {

struct Case {
    std::string name;
    std::string route;   // below /zuv-api/gateway
    std::string method;  // the backend method scripted
    std::shared_ptr<google::protobuf::Message> reply;
    std::string body;
};

// make default-constructs a T and lets the lambda set only the fields a row cares about, so every
// other field keeps its proto default and must still appear in the body as zero, empty or null.
template <class T, class Fill>
std::shared_ptr<google::protobuf::Message> make(Fill fill) {
    auto m = std::make_shared<T>();
    fill(*m);
    return m;
}

TEST(Replies, WorkedExamples) {
    Gateway gateway;
    // nan and inf are captured only by the lambdas that need them; both must come out as null,
    // since JSON has no literal for either.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        {"image", "/vis/image", "GetImage", make<vis::ImageData>([](auto& m) {
             m.set_height(2);
             m.set_width(1);
             // The length argument keeps the leading zero byte, which constructing from a bare C
             // string would cut off; bytes are written as unsigned numbers, 0 and 255.
             m.set_data(std::string("\x00\xff", 2));
         }),
         R"({"data":[0,255],"height":2,"width":1})"},
        {"empty image", "/vis/image", "GetImage", make<vis::ImageData>([](auto&) {}),
         R"({"data":[],"height":0,"width":0})"},
        {"no markers", "/vis/arucos", "GetArucos", make<vis::ArucoData>([](auto&) {}), R"({"markers":[]})"},
        {"no codes", "/vis/qrcodes", "GetQRCodes", make<vis::QRCodeData>([](auto&) {}), R"({"codes":[]})"},
        {"no blobs", "/vis/blobs", "GetBlobs", make<vis::BlobData>([](auto&) {}), R"({"blobs":[]})"},
        {"marker: absent and empty vectors, NaN confidence, widened size", "/vis/arucos", "GetArucos",
         make<vis::ArucoData>([nan](auto& m) {
             auto* a = m.add_markers();
             // The largest uint32 value must print in full, not wrapped to a negative number.
             a->set_id(4294967295u);
             // 0.1f widened to double reads 0.10000000149011612, which is exactly what the
             // expected body holds, so the float is not rounded back to 0.1.
             a->set_size(0.1f);
             a->set_confidence(nan);
             // Calling mutable_position makes the submessage present with all-zero fields, so it
             // prints as an object, while the untouched center and orientation print as null.
             a->mutable_position();
         }),
         R"({"markers":[{"center":null,"confidence":null,"corners":[],"dictionary":"","id":4294967295,)"
         R"("orientation":null,"position":{"x":0.0,"y":0.0,"z":0.0},"size":0.10000000149011612,"timestamp":0}]})"},
        {"camera without intrinsics", "/vis/camera_parameters", "GetCameraParameters",
         make<vis::CameraParameters>([](auto& m) { m.set_brightness(1.0f); }),
         R"({"brightness":1.0,"contrast":0.0,"fps":0,"height":0,"intrinsics":null,"saturation":0.0,"width":0})"},
        {"distortion with non-finite values", "/vis/camera_parameters", "GetCameraParameters",
         make<vis::CameraParameters>([nan, inf](auto& m) {
             auto* in = m.mutable_intrinsics();
             in->add_distortion(0.5f);
             // Inside the repeated field the finite 0.5 stays a number, while NaN and infinity
             // each become null in place, so the array keeps its length of three.
             in->add_distortion(nan);
             in->add_distortion(inf);
         }),
         R"({"brightness":0.0,"contrast":0.0,"fps":0,"height":0,"intrinsics":{"cx":0,"cy":0,"distortion":[0.5,null,null],)"
         R"("fx":0,"fy":0},"saturation":0.0,"width":0})"},
        {"intrinsics without distortion", "/vis/camera_parameters", "GetCameraParameters",
         make<vis::CameraParameters>([](auto& m) { m.mutable_intrinsics()->set_fx(600); }),
         R"({"brightness":0.0,"contrast":0.0,"fps":0,"height":0,"intrinsics":{"cx":0,"cy":0,"distortion":[],"fx":600,"fy":0},)"
         R"("saturation":0.0,"width":0})"},
        {"blob key order", "/vis/blobs", "GetBlobs", make<vis::BlobData>([](auto& m) {
             auto* b = m.add_blobs();
             b->set_pos_x(-3);
             // 1e-7f widens to 1.0000000116860974e-7, and the expected keys run contour, id,
             // pos_x, pos_y, size in byte order.
             b->set_size(1e-7f);
         }),
         R"({"blobs":[{"contour":[],"id":0,"pos_x":-3,"pos_y":0,"size":1.0000000116860974e-7}]})"},
        {"empty status", "/nav/cmd/land", "CommandLand", make<nav::NavStatusResponse>([](auto&) {}), R"({"status":""})"},
        {"status with quote and line feed", "/nav/cmd/land", "CommandLand",
         make<nav::NavStatusResponse>([](auto& m) { m.set_status("взлёт \"ok\"\n"); }),
         R"({"status":"взлёт \"ok\"\n"})"},
    };
    for (const auto& c : cases) {
        // Every row runs through one loop and one gateway, so the trace label is the only way to
        // tell which row failed.
        SCOPED_TRACE(c.name);
        auto& standin = c.route.starts_with("/vis") ? gateway.vision() : gateway.nav();
        standin.reply_with(c.method, *c.reply);
        const std::string path = "/zuv-api/gateway" + c.route;
        const Reply r = send_once(gateway.address(), c.route.starts_with("/vis") ? get(path) : post(path, "{}"));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("content-type"), "application/json");
        EXPECT_EQ(r.body, c.body);
    }
}

}  // namespace
}  // namespace zuv::gateway::test
