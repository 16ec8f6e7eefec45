#pragma once

#include <cstdint>
#include <span>

namespace zuv::proto {

// The serialized google.protobuf.FileDescriptorSet of the nine .proto files, with their
// comments: msp, google/protobuf/empty, nav, vis, config, observer, dxl, websocket, gpio,
// in that order. Read-only, alive for the whole process.
std::span<const std::uint8_t> file_descriptor_set() noexcept;

}  // namespace zuv::proto
