#pragma once
// The wire codec: one engine, driven by the message descriptors, encodes and decodes every
// record of the .proto files in the Protocol Buffers (proto3) wire format.
//
// Encoding writes fields in field-number order and leaves out every field at its default
// (0.0 and -0.0 alike; a NaN is written), packs repeated scalars, writes a present nested
// record even when it is all default, and never writes unknown fields.
//
// Decoding checks everything the peers rely on and fails with the exact text that reaches them
// as an Internal status: "failed to decode Protobuf message: ", then "Record.field: " for each
// enclosing field, innermost first, then the reason. A decoded record keeps no unknown fields.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>

namespace zuv::proto {

// The exact number of bytes encode() produces for `msg`.
std::size_t encoded_size(const google::protobuf::Message& msg);

// Appends the encoded body of `msg` to `out`; `out` grows at most once.
void encode_append(const google::protobuf::Message& msg, std::string& out);

std::string encode(const google::protobuf::Message& msg);

// Decodes the bytes of exactly one message into `out` (cleared first). On failure `out` is
// cleared again and the error is the whole decode-failure text.
std::expected<void, std::string> decode_into(std::string_view bytes, google::protobuf::Message& out);

template <class T>
std::expected<T, std::string> decode(std::string_view bytes) {
    T msg;
    if (auto r = decode_into(bytes, msg); !r) return std::unexpected(std::move(r.error()));
    return msg;
}

}  // namespace zuv::proto
