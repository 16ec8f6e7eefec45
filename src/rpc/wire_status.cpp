/*
 * Builds the statuses that the gRPC layer reports for framing and encoding faults, with message
 * texts fixed here. Request and reply framing errors share the compressed-flag text and the
 * too-large status. They word an invalid flag differently: the reply form adds the HTTP status.
 */
#include "rpc/wire_status.hpp"

#include "proto/utf8.hpp"

#include <fmt/format.h>

namespace zuv::rpc {
namespace {

// Shows a string as its byte values, so two bytes 0xFF 0x41 read as [255, 65]; used for an
// encoding name that is not UTF-8 and so cannot be quoted as text.
std::string byte_list(std::string_view s) {
    std::string out = "[";
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(static_cast<unsigned char>(s[i]));
    }
    out += ']';
    return out;
}

// Used for every too_large framing error on both sides; value is the decoded length and limit is
// the maximum it exceeded.
Status too_large(const FrameError& error) {
    return Status(Code::OutOfRange,
                  fmt::format("Error, decoded message length too large: found {} bytes, the limit is: {} bytes",
                              error.value, error.limit));
}

constexpr std::string_view kCompressedFlag =
    "protocol error: received message with compressed-flag but no grpc-encoding was specified";

}  // namespace

Status unsupported_encoding(std::string_view encoding) {
    Status status(Code::Unimplemented,
                  fmt::format("Content is compressed with `{}` which isn't supported",
                              proto::is_utf8(encoding) ? std::string(encoding) : byte_list(encoding)));
    // Tells the peer which encoding is accepted here.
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
        // Breaks out of the switch to the shared too-large status; a kind value not listed takes
        // the same path.
        case FrameError::Kind::too_large: break;
    }
    return too_large(error);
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
    return too_large(error);
}

std::optional<Status> oversized_body(std::size_t length) {
    // 0xFFFF'FFFF (4294967295 bytes) is the largest length a frame header can hold and is still
    // accepted; one byte more gives ResourceExhausted.
    if (length <= 0xFFFF'FFFFu) return std::nullopt;
    return Status(Code::ResourceExhausted, fmt::format("Cannot return body with more than 4GB of data but got {} bytes", length));
}

Status unexpected_eof() { return Status(Code::Internal, "Unexpected EOF decoding stream."); }

}  // namespace zuv::rpc
