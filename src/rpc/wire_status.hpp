#pragma once
// Statuses that the gRPC layer itself produces around the messages, shared by server and client.

#include "rpc/grpc_frame.hpp"
#include "rpc/status.hpp"

#include <optional>
#include <string_view>

namespace zuv::rpc {

// A "grpc-encoding" other than "identity": Unimplemented, with "grpc-accept-encoding" "identity".
Status unsupported_encoding(std::string_view encoding);

// A framing error on the server's request body.
Status request_frame_status(const FrameError& error);
// A framing error on the client's reply body; `http_status` is the reply's HTTP status.
Status reply_frame_status(const FrameError& error, int http_status);

// A message that does not fit the 32-bit length of its frame; none is sent.
std::optional<Status> oversized_body(std::size_t length);

// The body ended inside a frame.
Status unexpected_eof();

inline constexpr std::string_view kMissingRequest = "Missing request message.";
inline constexpr std::string_view kMissingResponse = "Missing response message.";

}  // namespace zuv::rpc
