#pragma once
// The bridge between the typed gRPC layer and the wire codec of the generated records.

#include <google/protobuf/message.h>

#include <optional>
#include <string>
#include <string_view>

namespace zuv::rpc::detail {

std::string encode_message(const google::protobuf::Message& message);
// Decodes into `out`; on failure the whole decode-failure text, ready for an Internal status.
std::optional<std::string> decode_message(std::string_view bytes, google::protobuf::Message& out);

}  // namespace zuv::rpc::detail
