#pragma once
// Typed access to the fields of generated records without reflection: for every message of the
// project's .proto files a build-time generator writes one table of plain functions per field,
// each calling the record's own generated accessor (roll(), set_roll(), mutable_data(), ...).
// The codec reads and writes generated records through these tables and any other record
// (dynamic messages, types from elsewhere) through reflection.

#include <cstdint>
#include <span>
#include <string>
#include <typeinfo>
#include <variant>

#include <google/protobuf/message.h>
#include <google/protobuf/repeated_field.h>
#include <google/protobuf/repeated_ptr_field.h>

namespace zuv::proto::accessors {

using google::protobuf::Message;

// A singular int32, uint32, bool, float or double.
template <class T>
struct Scalar {
    T (*get)(const Message&);
    void (*set)(Message&, T);
};

// A repeated int32, uint32, bool, float or double.
template <class T>
struct Repeated {
    const google::protobuf::RepeatedField<T>& (*get)(const Message&);
    google::protobuf::RepeatedField<T>* (*mutable_values)(Message&);
};

// A singular string or bytes.
struct Text {
    const std::string& (*get)(const Message&);
    void (*set)(Message&, std::string&&);
};

// A repeated string or bytes.
struct Texts {
    const google::protobuf::RepeatedPtrField<std::string>& (*get)(const Message&);
    google::protobuf::RepeatedPtrField<std::string>* (*mutable_values)(Message&);
};

// A singular message.
struct Nested {
    bool (*has)(const Message&);
    const Message& (*get)(const Message&);
    Message* (*mutable_value)(Message&);
};

// A repeated message.
struct NestedList {
    int (*size)(const Message&);
    const Message& (*get)(const Message&, int);
    Message* (*add)(Message&);
};

// Fields without a table entry of their own (maps) go through reflection; the alternative
// marks them so that a table still lists every field.
struct ByReflection {};

using FieldAccess = std::variant<ByReflection,
                                 Scalar<std::int32_t>, Scalar<std::uint32_t>, Scalar<bool>, Scalar<float>,
                                 Scalar<double>,
                                 Repeated<std::int32_t>, Repeated<std::uint32_t>, Repeated<bool>,
                                 Repeated<float>, Repeated<double>,
                                 Text, Texts, Nested, NestedList>;

struct FieldEntry {
    int number;
    FieldAccess access;
};

struct MessageEntry {
    const std::type_info* type;       // the generated record class
    const char* full_name;            // the message's .proto full name
    std::span<const FieldEntry> fields;  // every field, in declaration order
};

// Every message of the project's .proto files (map entries excepted). Defined by the
// generated code.
std::span<const MessageEntry> generated();

// The table of a generated record class, or null.
const MessageEntry* find(const std::type_info& type);

}  // namespace zuv::proto::accessors
