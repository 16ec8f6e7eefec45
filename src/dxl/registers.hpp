#pragma once
// Register bytes to and from messages, by the register map of the method table: a read's reply
// fields from the parameter bytes, a write's request values into the bytes of its groups.

#include <google/protobuf/message.h>

#include <cstdint>
#include <expected>
#include <vector>

#include "dxl/bridge.hpp"
#include "dxl/methods.hpp"
#include "rpc/status.hpp"

namespace zuv::dxl {

// The reading at `offset`, widened: unsigned readings zero-extended, signed ones sign-extended.
// The caller has made sure the bytes are there.
std::int64_t reading_at(Reading reading, ByteView bytes, std::size_t offset);

// Sets every field of `reply` that `fields` name from `parameters` (at least as long as the read).
void decode_fields(const std::vector<Field>& fields, ByteView parameters, google::protobuf::Message& reply);

// The bytes of every group, or the InvalidArgument of the first value, in table order, that does
// not fit its range ("{} must fit in u8", "... u16", "... i16" with the field's name).
std::expected<std::vector<RegisterWrite>, rpc::Status> encode_groups(const std::vector<Group>& groups,
                                                                     const google::protobuf::Message& request);

template <class Reply>
Reply decode(const Read<Reply>& method, ByteView parameters) {
    Reply reply;
    decode_fields(method.fields, parameters, reply);
    return reply;
}

}  // namespace zuv::dxl
