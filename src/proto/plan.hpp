#pragma once
// Field tables built once per message type from its descriptor. The encoder, the decoder and
// the JSON forms all walk these tables, so one mapping serves every message.

#include <cstdint>
#include <string>
#include <typeinfo>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "proto/accessors.hpp"
#include "proto/wire.hpp"

namespace zuv::proto::detail {

// The field kinds the .proto files use; each may also be repeated.
enum class Kind : std::uint8_t { Int32, UInt32, Bool, Float, Double, String, Bytes, Message };

struct MessagePlan;

struct FieldPlan {
    const google::protobuf::FieldDescriptor* fd = nullptr;
    std::uint32_t number = 0;
    Kind kind = Kind::Int32;
    bool repeated = false;
    // Wire type of one value in its singular form (an element, for repeated fields).
    wire::WireType wire = wire::WireType::Varint;
    // The key as written: wire type 2 for packed runs, strings, bytes and messages.
    std::uint8_t key_len = 0;
    std::uint8_t key[5] = {};
    const MessagePlan* nested = nullptr;  // Kind::Message only
    std::string name;                     // the .proto field name
    // The generated accessors of the field in its record class's table; null: the field goes
    // through reflection.
    const accessors::FieldAccess* access = nullptr;

    bool packed() const { return repeated && kind != Kind::String && kind != Kind::Bytes && kind != Kind::Message; }
};

struct MessagePlan {
    const google::protobuf::Descriptor* descriptor = nullptr;
    // The record name used in failure texts: the .proto name, with a few re-cased.
    std::string record_name;
    std::vector<FieldPlan> fields;  // ascending field number
    // Field index by field number (-1: not declared); numbers past the end are not declared.
    std::vector<std::int16_t> by_number;
    // Fields in ascending byte order of their names, as JSON replies list them.
    std::vector<const FieldPlan*> by_name;
    // Fields in declaration order, as the array form of a JSON request lists them.
    std::vector<const FieldPlan*> declared;
    // "struct " and the record name: how JSON request errors name the expected message.
    std::string json_expected;
    // The generated record class the field accessors were written for, and its reflection;
    // null for message types without an accessor table.
    const std::type_info* direct_type = nullptr;
    const google::protobuf::Reflection* direct_reflection = nullptr;

    const FieldPlan* find(std::uint32_t number) const {
        if (number >= by_number.size()) return nullptr;
        const std::int16_t i = by_number[number];
        return i < 0 ? nullptr : &fields[static_cast<std::size_t>(i)];
    }
};

// The plan of a record's message type, built on first use and kept for the life of the
// process. Safe to call from any thread.
const MessagePlan& plan_for(const google::protobuf::Message& record);

// The record name of a message type (".proto name, re-cased where the record differs").
std::string record_name(const google::protobuf::Descriptor* descriptor);

}  // namespace zuv::proto::detail
