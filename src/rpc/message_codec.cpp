/*
 * Thin wrappers that pass typed protobuf messages to the proto codec.
 */
#include "rpc/message_codec.hpp"

#include "proto/codec.hpp"

namespace zuv::rpc::detail {

std::string encode_message(const google::protobuf::Message& message) { return proto::encode(message); }

std::optional<std::string> decode_message(std::string_view bytes, google::protobuf::Message& out) {
    // An engaged optional means failure and holds the codec's error text; success yields nullopt.
    if (auto decoded = proto::decode_into(bytes, out); !decoded) return std::move(decoded.error());
    return std::nullopt;
}

}  // namespace zuv::rpc::detail
