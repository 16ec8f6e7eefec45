#include "rpc/wire_status.hpp"

#include <fmt/format.h>

namespace zuv::rpc {
namespace {

bool is_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        int len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
        if (len == 0 || i + len > s.size()) return false;
        std::uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        for (int k = 1; k < len; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

std::string byte_list(std::string_view s) {
    std::string out = "[";
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(static_cast<unsigned char>(s[i]));
    }
    out += ']';
    return out;
}

Status too_large(std::uint32_t length) {
    return Status(Code::OutOfRange,
                  fmt::format("Error, decoded message length too large: found {} bytes, the limit is: {} bytes", length,
                              kMaxMessageSize));
}

constexpr std::string_view kCompressedFlag =
    "protocol error: received message with compressed-flag but no grpc-encoding was specified";

}  // namespace

Status unsupported_encoding(std::string_view encoding) {
    Status status(Code::Unimplemented,
                  fmt::format("Content is compressed with `{}` which isn't supported",
                              is_utf8(encoding) ? std::string(encoding) : byte_list(encoding)));
    status.metadata.emplace_back("grpc-accept-encoding", "identity");
    return status;
}

Status request_frame_status(const FrameError& error) {
    switch (error.kind) {
        case FrameError::Kind::compressed: return Status(Code::Internal, std::string(kCompressedFlag));
        case FrameError::Kind::invalid_flag:
            return Status(Code::Internal, fmt::format("protocol error: received message with invalid compression flag: {} "
                                                      "(valid flags are 0 and 1), while sending request",
                                                      error.value));
        case FrameError::Kind::too_large: break;
    }
    return too_large(error.value);
}

Status reply_frame_status(const FrameError& error, int http_status) {
    switch (error.kind) {
        case FrameError::Kind::compressed: return Status(Code::Internal, std::string(kCompressedFlag));
        case FrameError::Kind::invalid_flag:
            return Status(Code::Internal, fmt::format("protocol error: received message with invalid compression flag: {} "
                                                      "(valid flags are 0 and 1) while receiving response with status: {}",
                                                      error.value, http_status == 200 ? std::string("200 OK")
                                                                                      : std::to_string(http_status)));
        case FrameError::Kind::too_large: break;
    }
    return too_large(error.value);
}

Status unexpected_eof() { return Status(Code::Internal, "Unexpected EOF decoding stream."); }

}  // namespace zuv::rpc
