#include <cstring>
#include <string>

#include "proto/codec.hpp"
#include "proto/plan.hpp"
#include "proto/size_cache.hpp"
#include "proto/wire.hpp"

// The typed repeated-field views are the fast path into the records; their replacement goes
// through virtual calls per element.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace zuv::proto {
namespace {

using detail::FieldPlan;
using detail::Kind;
using detail::MessagePlan;
using detail::SizeCache;
using google::protobuf::Message;
using google::protobuf::Reflection;
using google::protobuf::RepeatedField;
using google::protobuf::RepeatedPtrField;

std::size_t body_size(const Message& m, const MessagePlan& plan, SizeCache& cache);

std::size_t packed_content_size(const Message& m, const Reflection* r, const FieldPlan& f) {
    switch (f.kind) {
        case Kind::Int32: {
            std::size_t n = 0;
            for (std::int32_t v : r->GetRepeatedField<std::int32_t>(m, f.fd)) n += wire::int32_size(v);
            return n;
        }
        case Kind::UInt32: {
            std::size_t n = 0;
            for (std::uint32_t v : r->GetRepeatedField<std::uint32_t>(m, f.fd)) n += wire::varint_size32(v);
            return n;
        }
        case Kind::Bool: return static_cast<std::size_t>(r->FieldSize(m, f.fd));
        case Kind::Float: return 4 * static_cast<std::size_t>(r->FieldSize(m, f.fd));
        case Kind::Double: return 8 * static_cast<std::size_t>(r->FieldSize(m, f.fd));
        default: return 0;
    }
}

std::size_t field_size(const Message& m, const Reflection* r, const FieldPlan& f, SizeCache& cache) {
    const std::size_t key = f.key_len;
    if (f.repeated) {
        const int count = r->FieldSize(m, f.fd);
        if (count == 0) return 0;
        if (f.kind == Kind::Message) {
            std::size_t total = 0;
            for (int i = 0; i < count; ++i) {
                const std::size_t slot = cache.reserve();
                const std::size_t n = body_size(r->GetRepeatedMessage(m, f.fd, i), *f.nested, cache);
                cache.set(slot, n);
                total += key + wire::varint_size(n) + n;
            }
            return total;
        }
        if (f.kind == Kind::String || f.kind == Kind::Bytes) {
            std::size_t total = 0;
            for (const std::string& s : r->GetRepeatedPtrField<std::string>(m, f.fd))
                total += key + wire::varint_size(s.size()) + s.size();
            return total;
        }
        const std::size_t slot = cache.reserve();
        const std::size_t n = packed_content_size(m, r, f);
        cache.set(slot, n);
        return key + wire::varint_size(n) + n;
    }
    switch (f.kind) {
        case Kind::Int32: {
            const std::int32_t v = r->GetInt32(m, f.fd);
            return v == 0 ? 0 : key + wire::int32_size(v);
        }
        case Kind::UInt32: {
            const std::uint32_t v = r->GetUInt32(m, f.fd);
            return v == 0 ? 0 : key + wire::varint_size32(v);
        }
        case Kind::Bool: return r->GetBool(m, f.fd) ? key + 1 : 0;
        // Both zeros compare equal to 0.0 and are left out; a NaN compares unequal and is written.
        case Kind::Float: return r->GetFloat(m, f.fd) == 0.0f ? 0 : key + 4;
        case Kind::Double: return r->GetDouble(m, f.fd) == 0.0 ? 0 : key + 8;
        case Kind::String:
        case Kind::Bytes: {
            std::string scratch;
            const std::string& s = r->GetStringReference(m, f.fd, &scratch);
            return s.empty() ? 0 : key + wire::varint_size(s.size()) + s.size();
        }
        case Kind::Message: {
            if (!r->HasField(m, f.fd)) return 0;
            const std::size_t slot = cache.reserve();
            const std::size_t n = body_size(r->GetMessage(m, f.fd), *f.nested, cache);
            cache.set(slot, n);
            return key + wire::varint_size(n) + n;
        }
    }
    return 0;
}

std::size_t body_size(const Message& m, const MessagePlan& plan, SizeCache& cache) {
    const Reflection* r = m.GetReflection();
    std::size_t total = 0;
    for (const FieldPlan& f : plan.fields) total += field_size(m, r, f, cache);
    return total;
}

inline std::uint8_t* put_key(std::uint8_t* p, const FieldPlan& f) {
    if (f.key_len == 1) {
        *p = f.key[0];
        return p + 1;
    }
    std::memcpy(p, f.key, f.key_len);
    return p + f.key_len;
}

inline std::uint8_t* put_bytes(std::uint8_t* p, const std::string& s) {
    p = wire::put_varint(p, s.size());
    std::memcpy(p, s.data(), s.size());
    return p + s.size();
}

std::uint8_t* write_body(const Message& m, const MessagePlan& plan, std::uint8_t* p, SizeCache& cache);

std::uint8_t* write_packed(const Message& m, const Reflection* r, const FieldPlan& f, std::uint8_t* p) {
    switch (f.kind) {
        case Kind::Int32:
            for (std::int32_t v : r->GetRepeatedField<std::int32_t>(m, f.fd)) p = wire::put_int32(p, v);
            return p;
        case Kind::UInt32:
            for (std::uint32_t v : r->GetRepeatedField<std::uint32_t>(m, f.fd)) p = wire::put_varint32(p, v);
            return p;
        case Kind::Bool:
            for (bool v : r->GetRepeatedField<bool>(m, f.fd)) *p++ = v ? 1 : 0;
            return p;
        case Kind::Float:
            for (float v : r->GetRepeatedField<float>(m, f.fd)) {
                std::uint32_t bits;
                std::memcpy(&bits, &v, 4);
                p = wire::put_fixed32(p, bits);
            }
            return p;
        case Kind::Double:
            for (double v : r->GetRepeatedField<double>(m, f.fd)) {
                std::uint64_t bits;
                std::memcpy(&bits, &v, 8);
                p = wire::put_fixed64(p, bits);
            }
            return p;
        default: return p;
    }
}

std::uint8_t* write_field(const Message& m, const Reflection* r, const FieldPlan& f, std::uint8_t* p,
                          SizeCache& cache) {
    if (f.repeated) {
        const int count = r->FieldSize(m, f.fd);
        if (count == 0) return p;
        if (f.kind == Kind::Message) {
            for (int i = 0; i < count; ++i) {
                p = put_key(p, f);
                p = wire::put_varint(p, cache.next());
                p = write_body(r->GetRepeatedMessage(m, f.fd, i), *f.nested, p, cache);
            }
            return p;
        }
        if (f.kind == Kind::String || f.kind == Kind::Bytes) {
            for (const std::string& s : r->GetRepeatedPtrField<std::string>(m, f.fd)) {
                p = put_key(p, f);
                p = put_bytes(p, s);
            }
            return p;
        }
        p = put_key(p, f);
        p = wire::put_varint(p, cache.next());
        return write_packed(m, r, f, p);
    }
    switch (f.kind) {
        case Kind::Int32:
            if (const std::int32_t v = r->GetInt32(m, f.fd); v != 0) p = wire::put_int32(put_key(p, f), v);
            return p;
        case Kind::UInt32:
            if (const std::uint32_t v = r->GetUInt32(m, f.fd); v != 0) p = wire::put_varint32(put_key(p, f), v);
            return p;
        case Kind::Bool:
            if (r->GetBool(m, f.fd)) {
                p = put_key(p, f);
                *p++ = 1;
            }
            return p;
        case Kind::Float:
            if (const float v = r->GetFloat(m, f.fd); v != 0.0f) {
                std::uint32_t bits;
                std::memcpy(&bits, &v, 4);
                p = wire::put_fixed32(put_key(p, f), bits);
            }
            return p;
        case Kind::Double:
            if (const double v = r->GetDouble(m, f.fd); v != 0.0) {
                std::uint64_t bits;
                std::memcpy(&bits, &v, 8);
                p = wire::put_fixed64(put_key(p, f), bits);
            }
            return p;
        case Kind::String:
        case Kind::Bytes: {
            std::string scratch;
            const std::string& s = r->GetStringReference(m, f.fd, &scratch);
            if (!s.empty()) p = put_bytes(put_key(p, f), s);
            return p;
        }
        case Kind::Message:
            if (r->HasField(m, f.fd)) {
                p = put_key(p, f);
                p = wire::put_varint(p, cache.next());
                p = write_body(r->GetMessage(m, f.fd), *f.nested, p, cache);
            }
            return p;
    }
    return p;
}

std::uint8_t* write_body(const Message& m, const MessagePlan& plan, std::uint8_t* p, SizeCache& cache) {
    const Reflection* r = m.GetReflection();
    for (const FieldPlan& f : plan.fields) p = write_field(m, r, f, p, cache);
    return p;
}

}  // namespace

std::size_t encoded_size(const Message& msg) {
    SizeCache cache;
    return body_size(msg, detail::plan_for(msg.GetDescriptor()), cache);
}

void encode_append(const Message& msg, std::string& out) {
    const MessagePlan& plan = detail::plan_for(msg.GetDescriptor());
    SizeCache cache;
    const std::size_t size = body_size(msg, plan, cache);
    if (size == 0) return;
    const std::size_t start = out.size();
    out.resize_and_overwrite(start + size, [&](char* data, std::size_t n) {
        auto* p = reinterpret_cast<std::uint8_t*>(data + start);
        write_body(msg, plan, p, cache);
        return n;
    });
}

std::string encode(const Message& msg) {
    std::string out;
    encode_append(msg, out);
    return out;
}

}  // namespace zuv::proto
