/*
 * Builds the 5-byte gRPC prefix for outgoing messages (flag 0, then the length big-endian) and
 * checks a received prefix for FrameReader, which calls check_header once all five bytes are in.
 */
#include "rpc/grpc_frame.hpp"

namespace zuv::rpc {

std::array<char, kFramePrefixSize> frame_prefix(std::size_t length) {
    const auto n = static_cast<std::uint32_t>(length);
    // For example, a length of 258 gives the prefix 0, 0, 0, 1, 2.
    return {0, static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

void append_frame(std::string& out, std::string_view payload) {
    const auto prefix = frame_prefix(payload.size());
    out.reserve(out.size() + prefix.size() + payload.size());
    out.append(prefix.data(), prefix.size());
    out.append(payload);
}

std::optional<FrameError> FrameReader::check_header() {
    const std::uint32_t flag = header_[0];
    length_ = (std::uint32_t{header_[1]} << 24) | (std::uint32_t{header_[2]} << 16) | (std::uint32_t{header_[3]} << 8) |
              std::uint32_t{header_[4]};
    // Flag 1 (compressed) is reported apart from other nonzero flags, and both are checked before
    // the length is held against the limit.
    if (flag == 1) return FrameError{FrameError::Kind::compressed, flag};
    if (flag > 1) return FrameError{FrameError::Kind::invalid_flag, flag};
    if (length_ > limit_) return FrameError{FrameError::Kind::too_large, length_, limit_};
    return std::nullopt;
}

}  // namespace zuv::rpc
