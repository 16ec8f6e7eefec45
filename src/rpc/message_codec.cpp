#include "rpc/message_codec.hpp"

namespace zuv::rpc::detail {

std::string encode_message(const google::protobuf::Message& message) { return message.SerializeAsString(); }

std::optional<std::string> decode_message(std::string_view bytes, google::protobuf::Message& out) {
    if (out.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return std::nullopt;
    return std::string("failed to decode Protobuf message: invalid message");
}

}  // namespace zuv::rpc::detail
