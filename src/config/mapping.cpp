/*
 * Converts between protobuf messages and the configuration value tree through reflection, so one
 * set of functions serves every message type. to_config_value walks a descriptor's fields and
 * builds a dictionary whose leaves carry the defaults origin. from_config_value walks a dictionary
 * or list and sets fields through reflection, stopping at the first error. Keys and list positions
 * are added to the front of that error's path as it returns outward. A field type the mapping does
 * not handle aborts the process rather than returning an error.
 */
#include "config/mapping.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string_view>

namespace zuv::config {

namespace pb = google::protobuf;
using FD = pb::FieldDescriptor;

std::string MappingError::text() const {
    if (kind == Kind::invalid_type) return fmt::format("invalid type: found {}, expected {}", found, expected);
    return fmt::format("invalid value {}, expected {}", found, expected);
}

std::string expecting_text(const pb::Descriptor& descriptor) { return "struct " + descriptor.name(); }

namespace {

// Each field counts one level, a map field one more for its keys, and a message-typed field adds
// the depth of its own type: a field `a` of a message with only scalar fields gives 2.
std::size_t key_depth_within(const pb::Descriptor& descriptor, std::size_t budget) {
    // Each level spends one unit of the budget, so a type that contains itself still ends after 32
    // levels.
    if (budget == 0) return 0;  // a record type that contains itself: deep enough
    std::size_t deepest = 0;
    for (int i = 0; i < descriptor.field_count(); ++i) {
        const FD& field = *descriptor.field(i);
        std::size_t depth = 1;
        const pb::Descriptor* inner = field.message_type();
        if (field.is_map()) {
            ++depth;  // the map's own keys
            // For a map whose values are scalars this is null, so the map adds only its key level.
            inner = field.message_type()->map_value()->message_type();
        }
        if (inner != nullptr) depth += key_depth_within(*inner, budget - 1);
        deepest = std::max(deepest, depth);
    }
    return deepest;
}

}  // namespace

std::size_t key_depth(const pb::Descriptor& descriptor) { return key_depth_within(descriptor, 32); }

namespace {

using Read = std::expected<void, MappingError>;

// The path starts empty; prefixed fills it as the error travels up.
std::unexpected<MappingError> fail(MappingError::Kind kind, const Value& found, std::string expected) {
    return std::unexpected(MappingError{kind, describe(found), std::move(expected), {}, found.origin()});
}
std::unexpected<MappingError> invalid_type(const Value& found, std::string expected) {
    return fail(MappingError::Kind::invalid_type, found, std::move(expected));
}

// Inserting at the front as the error returns outward gives an outermost-first path: a bad element
// 2 of `ports` inside `msp` ends as {"msp", "ports", "2"}.
Read prefixed(Read result, std::string segment) {
    if (!result) result.error().path.insert(result.error().path.begin(), std::move(segment));
    return result;
}

[[noreturn]] void unsupported(const FD& field) {
    std::fprintf(stderr, "configuration field %s has a type the value mapping does not handle\n",
                 field.full_name().c_str());
    std::abort();
}

// An integer of the tree, whatever kind it was written with.
std::optional<std::int64_t> integer_of(const Value& v) {
    // The three kinds cover file integers (int64) and the int32 and uint32 leaves that
    // write_singular produces for defaults.
    if (auto p = v.get<std::int64_t>()) return *p;
    if (auto p = v.get<std::int32_t>()) return *p;
    if (auto p = v.get<std::uint32_t>()) return *p;
    return std::nullopt;
}

// Nearest 32-bit float, with the overflow to infinity that IEEE rounding gives (a plain
// conversion of an out-of-range double is undefined).
float nearest_float(double d) {
    // Doubles at or beyond this round to infinity under IEEE rounding; smaller ones round to
    // FLT_MAX or below.
    constexpr double limit = 3.4028235677973366e38;  // FLT_MAX + half an ulp: rounds up to infinity
    if (std::isnan(d)) return std::numeric_limits<float>::quiet_NaN();
    if (d >= limit) return std::numeric_limits<float>::infinity();
    if (d <= -limit) return -std::numeric_limits<float>::infinity();
    // The value is now in float range, so the conversion is defined.
    return static_cast<float>(d);
}

std::expected<std::int32_t, MappingError> read_i32(const Value& v) {
    auto i = integer_of(v);
    if (!i) return invalid_type(v, "i32");
    // A number of the wrong size is an invalid value, and a non-integer is an invalid type:
    // 3000000000 gives "invalid value", a string gives "invalid type".
    if (*i < std::numeric_limits<std::int32_t>::min() || *i > std::numeric_limits<std::int32_t>::max())
        return fail(MappingError::Kind::invalid_value, v, "i32");
    return static_cast<std::int32_t>(*i);
}

std::expected<std::uint32_t, MappingError> read_u32(const Value& v) {
    auto i = integer_of(v);
    if (!i) return invalid_type(v, "u32");
    // Negative numbers fail here too: -1 for a u32 field is an invalid value.
    if (*i < 0 || *i > std::numeric_limits<std::uint32_t>::max())
        return fail(MappingError::Kind::invalid_value, v, "u32");
    return static_cast<std::uint32_t>(*i);
}

std::expected<float, MappingError> read_f32(const Value& v) {
    if (auto p = v.get<float>()) return *p;
    if (auto p = v.get<double>()) return nearest_float(*p);
    // Large integers lose precision: 16777217 becomes 16777216.
    if (auto i = integer_of(v)) return static_cast<float>(*i);
    return invalid_type(v, "f32");
}

// A scalar read, stored by `set` when it succeeded.
template <typename T, typename Set>
Read store(std::expected<T, MappingError> read, Set set) {
    // On failure the setter is never called, so the field keeps its earlier value.
    if (!read) return std::unexpected(std::move(read.error()));
    set(*read);
    return {};
}

Read read_message(const Value& value, pb::Message& out);

Read read_singular(const Value& v, pb::Message& out, const FD& field) {
    const auto* refl = out.GetReflection();
    switch (field.cpp_type()) {
        case FD::CPPTYPE_MESSAGE:
            // write_singular writes an unset sub-message as Empty, so reading the defaults back
            // leaves it unset.
            if (v.get<Value::Empty>()) return {};  // absent
            // MutableMessage marks the sub-message present even when reading into it then fails.
            return read_message(v, *refl->MutableMessage(&out, &field));
        case FD::CPPTYPE_STRING:
            if (auto s = v.get<std::string>()) {
                refl->SetString(&out, &field, *s);
                return {};
            }
            return invalid_type(v, "a string");
        case FD::CPPTYPE_BOOL:
            if (auto b = v.get<bool>()) {
                refl->SetBool(&out, &field, *b);
                return {};
            }
            return invalid_type(v, "a boolean");
        case FD::CPPTYPE_INT32: return store(read_i32(v), [&](std::int32_t x) { refl->SetInt32(&out, &field, x); });
        case FD::CPPTYPE_UINT32: return store(read_u32(v), [&](std::uint32_t x) { refl->SetUInt32(&out, &field, x); });
        case FD::CPPTYPE_FLOAT: return store(read_f32(v), [&](float x) { refl->SetFloat(&out, &field, x); });
        // unsupported never returns, so no case falls through past the switch.
        default: unsupported(field);
    }
}

Read read_element(const Value& v, pb::Message& out, const FD& field) {
    const auto* refl = out.GetReflection();
    switch (field.cpp_type()) {
        // Repeated fields handle only message and int32 elements, each appended in list order.
        case FD::CPPTYPE_MESSAGE: return read_message(v, *refl->AddMessage(&out, &field));
        case FD::CPPTYPE_INT32: return store(read_i32(v), [&](std::int32_t x) { refl->AddInt32(&out, &field, x); });
        default: unsupported(field);
    }
}

Read read_field(const Value& v, pb::Message& out, const FD& field) {
    if (!field.is_repeated()) return read_singular(v, out, field);
    const auto* list = v.get<Value::List>();
    // A repeated field needs a list even when it has a single element.
    if (list == nullptr) return invalid_type(v, "a sequence");
    for (std::size_t i = 0; i < list->size(); ++i) {
        if (auto r = prefixed(read_element((*list)[i], out, field), std::to_string(i)); !r) return r;
    }
    return {};
}

Read read_message(const Value& value, pb::Message& out) {
    const auto& descriptor = *out.GetDescriptor();
    if (const auto* dict = value.get<Value::Dict>()) {
        for (const auto& [key, entry] : *dict) {  // byte-wise key order: the first error is the smallest key
            const auto* field = descriptor.FindFieldByName(key);
            if (field == nullptr) continue;  // unknown keys are passed over
            if (auto r = prefixed(read_field(entry, out, *field), key); !r) return r;
        }
        return {};
    }
    if (const auto* list = value.get<Value::List>()) {
        // Positional form: list elements beyond the field count are ignored, and fields past the
        // list's end keep their zero values.
        const auto n = std::min<std::size_t>(list->size(), static_cast<std::size_t>(descriptor.field_count()));
        for (std::size_t i = 0; i < n; ++i) {
            const auto& field = *descriptor.field(static_cast<int>(i));  // declaration order
            if (auto r = prefixed(read_field((*list)[i], out, field), std::to_string(i)); !r) return r;
        }
        return {};
    }
    // Any scalar given for a message is an invalid type expecting "struct <name>".
    return invalid_type(value, expecting_text(descriptor));
}

// Every leaf of a written message has the defaults origin, which load errors use to blame the
// defaults layer.
template <typename T>
Value leaf(T&& data) {
    return Value(std::forward<T>(data), Origin::defaults);
}

Value write_singular(const pb::Message& msg, const FD& field) {
    const auto* refl = msg.GetReflection();
    switch (field.cpp_type()) {
        case FD::CPPTYPE_MESSAGE:
            if (!refl->HasField(msg, &field)) return leaf(Value::Empty{});
            return to_config_value(refl->GetMessage(msg, &field));
        case FD::CPPTYPE_STRING: return leaf(refl->GetString(msg, &field));
        case FD::CPPTYPE_BOOL: return leaf(refl->GetBool(msg, &field));
        case FD::CPPTYPE_INT32: return leaf(refl->GetInt32(msg, &field));
        case FD::CPPTYPE_UINT32: return leaf(refl->GetUInt32(msg, &field));
        case FD::CPPTYPE_FLOAT: return leaf(refl->GetFloat(msg, &field));
        default: unsupported(field);
    }
}

Value write_repeated(const pb::Message& msg, const FD& field) {
    const auto* refl = msg.GetReflection();
    Value::List list;
    const int n = refl->FieldSize(msg, &field);
    list.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        switch (field.cpp_type()) {
            case FD::CPPTYPE_MESSAGE: list.push_back(to_config_value(refl->GetRepeatedMessage(msg, &field, i))); break;
            case FD::CPPTYPE_INT32: list.push_back(leaf(refl->GetRepeatedInt32(msg, &field, i))); break;
            default: unsupported(field);
        }
    }
    return leaf(std::move(list));
}

}  // namespace

Value to_config_value(const pb::Message& message) {
    const auto& descriptor = *message.GetDescriptor();
    Value::Dict dict;
    for (int i = 0; i < descriptor.field_count(); ++i) {
        const auto& field = *descriptor.field(i);
        // Every declared field gets an entry, zero values included, keyed by its exact field name.
        dict.emplace(field.name(), field.is_repeated() ? write_repeated(message, field) : write_singular(message, field));
    }
    return leaf(std::move(dict));
}

std::expected<void, MappingError> from_config_value(const Value& value, pb::Message& out) {
    return read_message(value, out);
}

}  // namespace zuv::config
