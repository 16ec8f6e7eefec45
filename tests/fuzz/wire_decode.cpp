// The wire decoder on arbitrary bytes; the first byte chooses the record type. Besides the
// sanitizers' checks: whatever decodes encodes to bytes that decode again and encode the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "fuzz/message_types.hpp"
#include "proto/codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const auto& types = zuv::fuzz::message_types();
    const auto& prototype = *types[data[0] % types.size()];
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::unique_ptr<google::protobuf::Message> message(prototype.New());
    if (!zuv::proto::decode_into(bytes, *message)) return 0;
    const std::string encoded = zuv::proto::encode(*message);
    if (encoded.size() != zuv::proto::encoded_size(*message)) std::abort();
    std::unique_ptr<google::protobuf::Message> again(prototype.New());
    if (!zuv::proto::decode_into(encoded, *again)) std::abort();
    if (zuv::proto::encode(*again) != encoded) std::abort();
    return 0;
}
