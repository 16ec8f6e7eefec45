#pragma once
// What the bridge needs to know about a camera image: whether a message is one, and its size
// from the first baseline (C0) or progressive (C2) start-of-frame header.

#include <cstdint>
#include <optional>
#include <string_view>

namespace zuv::websocket {

struct Dimensions {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const Dimensions&, const Dimensions&) = default;
};

// A binary payload longer than 2 bytes that begins with the start-of-image marker FF D8.
bool is_jpeg(std::string_view payload);

// Walks the segment headers from offset 2 up to the first C0 or C2 marker. Every position reached
// is taken as a segment start (no fill-byte handling); any other start-of-frame kind is skipped
// like an ordinary segment. Nothing when a non-marker byte, the end, or a cut-off header is met.
std::optional<Dimensions> jpeg_dimensions(std::string_view data);

}  // namespace zuv::websocket
