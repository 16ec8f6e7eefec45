#include "proto/descriptor_set.hpp"

namespace zuv::proto {
namespace {

// Generated at build time from the .proto files (proto/CMakeLists.txt).
constexpr std::uint8_t kFileDescriptorSet[] = {
#include "file_descriptor_set.inc"
};

}  // namespace

std::span<const std::uint8_t> file_descriptor_set() noexcept { return kFileDescriptorSet; }

}  // namespace zuv::proto
