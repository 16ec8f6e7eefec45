// Which camera messages are images, and the size read from their start-of-frame header.

#include "camsim/camsim.hpp"
#include "websocket/jpeg.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zuv::websocket {
namespace {

std::string bytes(std::initializer_list<int> list) {
    std::string out;
    for (int b : list) out.push_back(static_cast<char>(b));
    return out;
}

std::string operator+(std::string a, std::initializer_list<int> b) { return a + bytes(b); }

// FF D8, then APP0 (FF E0, length 16, 14 bytes of body).
const std::string kWithApp0 = bytes({0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10}) + std::string(14, 'J');

struct DimensionCase {
    const char* name;
    std::string data;
    std::optional<Dimensions> expected;
};

TEST(JpegDimensions, Table) {
    const DimensionCase cases[] = {
        {"baseline after APP0", kWithApp0 + std::initializer_list<int>{0xFF, 0xC0, 0x00, 0x11, 0x08, 0x01, 0xE0, 0x02, 0x80, 0x03},
         Dimensions{640, 480}},
        {"progressive", kWithApp0 + std::initializer_list<int>{0xFF, 0xC2, 0x00, 0x11, 0x08, 0x01, 0xE0, 0x02, 0x80, 0x03},
         Dimensions{640, 480}},
        {"C1 is skipped like any segment",
         kWithApp0 + std::initializer_list<int>{0xFF, 0xC1, 0x00, 0x04, 0x01, 0xE0, 0xFF, 0xD9, 0x00, 0x00}, std::nullopt},
        {"C1 skipped, then C0 counts",
         kWithApp0 + std::initializer_list<int>{0xFF, 0xC1, 0x00, 0x02, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0x00, 0x10, 0x00, 0x20, 0x03},
         Dimensions{32, 16}},
        {"C3 does not count", bytes({0xFF, 0xD8, 0xFF, 0xC3, 0x00, 0x11, 0x08, 0x01, 0xE0, 0x02, 0x80, 0x03}), std::nullopt},
        // i + 9 == n: the width field is the last thing in the payload.
        {"cut right after the width", bytes({0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0x01, 0xE0, 0x02, 0x80}), std::nullopt},
        {"one byte more is enough", bytes({0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0x01, 0xE0, 0x02, 0x80, 0x03}),
         Dimensions{640, 480}},
        {"a non-marker byte stops the walk", bytes({0xFF, 0xD8, 0x00, 0xC0, 0x00, 0x11, 0x08, 0x01, 0xE0, 0x02, 0x80, 0x03}),
         std::nullopt},
        // Fill bytes get no special treatment: FF FF is read as a segment of marker FF.
        {"fill bytes are a segment", bytes({0xFF, 0xD8, 0xFF, 0xFF, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0x01, 0xE0, 0x02, 0x80, 0x03}),
         std::nullopt},
        {"shorter than 7 bytes", bytes({0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11}), std::nullopt},
        {"segment length past the end", bytes({0xFF, 0xD8, 0xFF, 0xE0, 0xFF, 0xFF, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0x01}),
         std::nullopt},
        {"largest sizes", bytes({0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0xFF, 0xFF, 0xFF, 0xFE, 0x03}), Dimensions{65534, 65535}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(jpeg_dimensions(c.data), c.expected) << c.name;
    }
}

TEST(JpegDimensions, RealImagesOfTheEmulator) {
    const auto frames = camsim::load_frames();
    ASSERT_EQ(frames.size(), 4u);
    // Sorted by name: 160x120 progressive, 320x240, 640x480, 64x48.
    const Dimensions expected[] = {{160, 120}, {320, 240}, {640, 480}, {64, 48}};
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_TRUE(is_jpeg(frames[i])) << i;
        EXPECT_EQ(jpeg_dimensions(frames[i]), expected[i]) << i;
    }
}

TEST(IsJpeg, Table) {
    const std::pair<std::string, bool> cases[] = {
        {bytes({0xFF, 0xD8}), false},  // exactly the marker: too short
        {bytes({0xFF, 0xD8, 0x00}), true},
        {bytes({0xFF, 0xD9, 0xFF, 0xC0}), false},
        {bytes({0xD8, 0xFF, 0x00}), false},
        {"", false},
    };
    for (const auto& [data, expected] : cases) EXPECT_EQ(is_jpeg(data), expected) << data.size();
}

}  // namespace
}  // namespace zuv::websocket
