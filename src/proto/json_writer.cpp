// The reply form: every field of the message, keys in ascending byte order at every level.

#include <charconv>
#include <string>

#include "proto/field_access.hpp"
#include "proto/json.hpp"
#include "proto/plan.hpp"

namespace zuv::proto {
namespace {

using detail::FieldPlan;
using detail::Kind;
using detail::MessagePlan;
using google::protobuf::Message;
using Reader = detail::Access<const Message>;

template <class T>
void append_integer(std::string& out, T v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void append_bytes(std::string& out, const std::string& bytes) {
    out += '[';
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) out += ',';
        append_integer(out, static_cast<unsigned>(static_cast<unsigned char>(bytes[i])));
    }
    out += ']';
}

void append_message(std::string& out, const Message& m, const MessagePlan& plan);

template <class T>
void append_scalar(std::string& out, T v) {
    if constexpr (std::is_same_v<T, bool>) {
        out += v ? "true" : "false";
    } else if constexpr (std::is_floating_point_v<T>) {
        json_append_number(out, static_cast<double>(v));  // 32-bit floats widened
    } else {
        append_integer(out, v);
    }
}

template <class T>
void append_list(std::string& out, const google::protobuf::RepeatedField<T>& values) {
    out += '[';
    bool first = true;
    for (T v : values) {
        if (!first) out += ',';
        first = false;
        append_scalar(out, v);
    }
    out += ']';
}

void append_field(std::string& out, const Reader& in, const FieldPlan& f) {
    if (f.repeated) {
        switch (f.kind) {
            case Kind::Int32: return append_list(out, in.repeated<std::int32_t>(f));
            case Kind::UInt32: return append_list(out, in.repeated<std::uint32_t>(f));
            case Kind::Bool: return append_list(out, in.repeated<bool>(f));
            case Kind::Float: return append_list(out, in.repeated<float>(f));
            case Kind::Double: return append_list(out, in.repeated<double>(f));
            case Kind::String:
            case Kind::Bytes: {
                out += '[';
                bool first = true;
                for (const std::string& s : in.strings(f)) {
                    if (!first) out += ',';
                    first = false;
                    f.kind == Kind::String ? json_append_string(out, s) : append_bytes(out, s);
                }
                out += ']';
                return;
            }
            case Kind::Message: {
                out += '[';
                const int count = in.message_count(f);
                for (int i = 0; i < count; ++i) {
                    if (i > 0) out += ',';
                    append_message(out, in.message_at(f, i), *f.nested);
                }
                out += ']';
                return;
            }
        }
        return;
    }
    switch (f.kind) {
        case Kind::Int32: return append_scalar(out, in.get<std::int32_t>(f));
        case Kind::UInt32: return append_scalar(out, in.get<std::uint32_t>(f));
        case Kind::Bool: return append_scalar(out, in.get<bool>(f));
        case Kind::Float: return append_scalar(out, in.get<float>(f));
        case Kind::Double: return append_scalar(out, in.get<double>(f));
        case Kind::String: return json_append_string(out, in.string(f));
        case Kind::Bytes: return append_bytes(out, in.string(f));
        case Kind::Message:
            if (in.has_message(f)) {
                append_message(out, in.message(f), *f.nested);
            } else {
                out += "null";
            }
            return;
    }
}

void append_message(std::string& out, const Message& m, const MessagePlan& plan) {
    const Reader in(m, plan);
    out += '{';
    bool first = true;
    for (const FieldPlan* f : plan.by_name) {
        if (!first) out += ',';
        first = false;
        json_append_string(out, f->name);
        out += ':';
        append_field(out, in, *f);
    }
    out += '}';
}

}  // namespace

void to_json_append(const Message& msg, std::string& out) { append_message(out, msg, detail::plan_for(msg)); }

std::string to_json(const Message& msg) {
    std::string out;
    out.reserve(128);
    to_json_append(msg, out);
    return out;
}

}  // namespace zuv::proto
