/*
 * Renders protobuf messages as JSON values, and JSON values as compact text. to_json_value walks
 * every field of a message by reflection in declaration order, reads each value through scalar and
 * recurses into sub-messages. write serializes the resulting tree with a visitor and leaves the
 * formatting of numbers and strings to proto's JSON helpers.
 */
#include "config/json_value.hpp"

#include "proto/json.hpp"

#include <cmath>

namespace zuv::config {

namespace pb = google::protobuf;
using FD = pb::FieldDescriptor;

// Returns nullptr both when this value is not an object and when the key is missing.
const JsonValue* JsonValue::member(std::string_view key) const {
    const auto* object = get<Object>();
    if (object == nullptr) return nullptr;
    auto it = object->find(key);
    return it == object->end() ? nullptr : &it->second;
}

namespace {

// Emits no spaces or newlines, and writes object members in the Object container's own iteration
// order; the recursion is as deep as the value's nesting.
void write(std::string& out, const JsonValue& value) {
    struct Visitor {
        std::string& out;
        void operator()(std::nullptr_t) const { out += "null"; }
        void operator()(bool b) const { out += b ? "true" : "false"; }
        void operator()(std::uint64_t v) const { out += std::to_string(v); }
        void operator()(std::int64_t v) const { out += std::to_string(v); }
        void operator()(double d) const { proto::json_append_number(out, d); }
        void operator()(const std::string& s) const { proto::json_append_string(out, s); }
        void operator()(const JsonValue::Array& a) const {
            out.push_back('[');
            for (std::size_t i = 0; i < a.size(); ++i) {
                if (i > 0) out.push_back(',');
                write(out, a[i]);
            }
            out.push_back(']');
        }
        void operator()(const JsonValue::Object& o) const {
            out.push_back('{');
            bool first = true;
            for (const auto& [key, member] : o) {
                if (!first) out.push_back(',');
                first = false;
                proto::json_append_string(out, key);
                out.push_back(':');
                write(out, member);
            }
            out.push_back('}');
        }
    };
    std::visit(Visitor{out}, value.data());
}

// Non-negative integers are stored as uint64 and only negative ones as int64. Equal numbers from
// int32, uint32, int64 and enum fields therefore end up in the same alternative: 7 becomes uint64
// 7, while -7 stays int64 -7.
JsonValue number(std::int64_t v) {
    if (v >= 0) return static_cast<std::uint64_t>(v);
    return v;
}

// JSON has no NaN or infinity, so non-finite floats become null; finite floats widen to double
// exactly.
JsonValue widened(float f) {
    if (!std::isfinite(f)) return nullptr;
    return static_cast<double>(f);
}

// An index of -1 reads the singular field, and any index of 0 or more reads that element of a
// repeated field. Enums are written as their numbers, not their names, and uint64 is passed
// through directly because it cannot be negative.
JsonValue scalar(const pb::Message& msg, const FD& field, int index) {
    const auto* r = msg.GetReflection();
    const bool rep = index >= 0;
    switch (field.cpp_type()) {
        case FD::CPPTYPE_MESSAGE: return to_json_value(rep ? r->GetRepeatedMessage(msg, &field, index) : r->GetMessage(msg, &field));
        case FD::CPPTYPE_STRING: return rep ? r->GetRepeatedString(msg, &field, index) : r->GetString(msg, &field);
        case FD::CPPTYPE_BOOL: return rep ? r->GetRepeatedBool(msg, &field, index) : r->GetBool(msg, &field);
        case FD::CPPTYPE_INT32: return number(rep ? r->GetRepeatedInt32(msg, &field, index) : r->GetInt32(msg, &field));
        case FD::CPPTYPE_UINT32: return number(rep ? r->GetRepeatedUInt32(msg, &field, index) : r->GetUInt32(msg, &field));
        case FD::CPPTYPE_INT64: return number(rep ? r->GetRepeatedInt64(msg, &field, index) : r->GetInt64(msg, &field));
        case FD::CPPTYPE_UINT64: return rep ? r->GetRepeatedUInt64(msg, &field, index) : r->GetUInt64(msg, &field);
        case FD::CPPTYPE_FLOAT: return widened(rep ? r->GetRepeatedFloat(msg, &field, index) : r->GetFloat(msg, &field));
        case FD::CPPTYPE_DOUBLE: {
            const double d = rep ? r->GetRepeatedDouble(msg, &field, index) : r->GetDouble(msg, &field);
            return std::isfinite(d) ? JsonValue(d) : JsonValue(nullptr);
        }
        case FD::CPPTYPE_ENUM: return number(rep ? r->GetRepeatedEnumValue(msg, &field, index) : r->GetEnumValue(msg, &field));
    }
    // Reached only for a cpp_type outside the handled cases.
    return nullptr;
}

}  // namespace

std::string JsonValue::text() const {
    std::string out;
    write(out, *this);
    return out;
}

JsonValue to_json_value(const pb::Message& message) {
    const auto& descriptor = *message.GetDescriptor();
    const auto* r = message.GetReflection();
    JsonValue::Object object;
    for (int i = 0; i < descriptor.field_count(); ++i) {
        const auto& field = *descriptor.field(i);
        // Every field gets a key; a repeated field with no elements becomes an empty array.
        if (field.is_repeated()) {
            JsonValue::Array array;
            for (int k = 0; k < r->FieldSize(message, &field); ++k) array.push_back(scalar(message, field, k));
            object.emplace(field.name(), std::move(array));
        } else if (field.cpp_type() == FD::CPPTYPE_MESSAGE && !r->HasField(message, &field)) {
            object.emplace(field.name(), nullptr);
        } else {
            object.emplace(field.name(), scalar(message, field, -1));
        }
    }
    return object;
}

}  // namespace zuv::config
