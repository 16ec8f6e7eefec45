/*
 * Encodes a protobuf message into wire bytes in two passes, both driven by the message's plan.
 * body_size walks every field and sums its bytes. Along the way it stores in a SizeCache the
 * length of each nested message body and each non-empty packed run, in the order they are met.
 * write_body then walks the same fields in the same order and reads those lengths back with
 * cache.next() for the length prefixes. Fields holding zero, false, empty or absent values are
 * left out in both passes, and encode_append writes into string space sized to the counted total.
 */
#include <cstring>
#include <string>

#include "proto/codec.hpp"
#include "proto/field_access.hpp"
#include "proto/plan.hpp"
#include "proto/size_cache.hpp"
#include "proto/wire.hpp"

namespace zuv::proto {
namespace {

using detail::FieldPlan;
using detail::Kind;
using detail::MessagePlan;
using detail::SizeCache;
using google::protobuf::Message;
using Reader = detail::Access<const Message>;

// Declared ahead because field_size and body_size call each other for nested messages.
std::size_t body_size(const Message& m, const MessagePlan& plan, SizeCache& cache);

// Sums only the element encodings, with no key or length prefix. Bool takes one byte each, float 4
// and double 8, so three doubles give 24. Any other kind gives 0, which field_size treats as
// nothing to write.
std::size_t packed_content_size(const Reader& in, const FieldPlan& f) {
    switch (f.kind) {
        case Kind::Int32: {
            std::size_t n = 0;
            for (std::int32_t v : in.repeated<std::int32_t>(f)) n += wire::int32_size(v);
            return n;
        }
        case Kind::UInt32: {
            std::size_t n = 0;
            for (std::uint32_t v : in.repeated<std::uint32_t>(f)) n += wire::varint_size32(v);
            return n;
        }
        case Kind::Bool: return static_cast<std::size_t>(in.repeated<bool>(f).size());
        case Kind::Float: return 4 * static_cast<std::size_t>(in.repeated<float>(f).size());
        case Kind::Double: return 8 * static_cast<std::size_t>(in.repeated<double>(f).size());
        default: return 0;
    }
}

std::size_t field_size(const Reader& in, const FieldPlan& f, SizeCache& cache) {
    const std::size_t key = f.key_len;
    if (f.repeated) {
        if (f.packed()) {
            // Every element takes at least one byte, so an empty run means no elements.
            const std::size_t n = packed_content_size(in, f);
            if (n == 0) return 0;
            // The run length gets its own slot so that write_run's cache.next() finds it at the
            // same point of the walk. Two floats give n = 8 and a field size of key +
            // varint_size(8) + 8.
            cache.set(cache.reserve(), n);
            return key + wire::varint_size(n) + n;
        }
        const int count = in.message_count(f);
        std::size_t total = 0;
        if (f.kind == Kind::Message) {
            for (int i = 0; i < count; ++i) {
                // The slot is reserved before the nested body is sized. This puts a parent's
                // length ahead of its children's in the cache, matching write_field, which writes
                // the length first and then the body.
                const std::size_t slot = cache.reserve();
                const std::size_t n = body_size(in.message_at(f, i), *f.nested, cache);
                cache.set(slot, n);
                total += key + wire::varint_size(n) + n;
            }
            return total;
        }
        // String elements need no cache slot because their length is s.size(). Each element is
        // counted, even an empty one: "abc" under a one-byte key costs 1 + 1 + 3 = 5.
        for (const std::string& s : in.strings(f))
            total += key + wire::varint_size(s.size()) + s.size();
        return total;
    }
    switch (f.kind) {
        case Kind::Int32: {
            const auto v = in.get<std::int32_t>(f);
            // A singular scalar at its zero value costs nothing and is not written.
            return v == 0 ? 0 : key + wire::int32_size(v);
        }
        case Kind::UInt32: {
            const auto v = in.get<std::uint32_t>(f);
            return v == 0 ? 0 : key + wire::varint_size32(v);
        }
        case Kind::Bool: return in.get<bool>(f) ? key + 1 : 0;
        // Both zeros compare equal to 0.0 and are left out; a NaN compares unequal and is written.
        case Kind::Float: return in.get<float>(f) == 0.0f ? 0 : key + 4;
        case Kind::Double: return in.get<double>(f) == 0.0 ? 0 : key + 8;
        case Kind::String:
        case Kind::Bytes: {
            const std::string& s = in.string(f);
            return s.empty() ? 0 : key + wire::varint_size(s.size()) + s.size();
        }
        case Kind::Message: {
            // An absent nested message costs nothing. A present but empty one still costs its key
            // plus a zero length.
            if (!in.has_message(f)) return 0;
            const std::size_t slot = cache.reserve();
            const std::size_t n = body_size(in.message(f), *f.nested, cache);
            cache.set(slot, n);
            return key + wire::varint_size(n) + n;
        }
    }
    return 0;
}

std::size_t body_size(const Message& m, const MessagePlan& plan, SizeCache& cache) {
    const Reader in(m, plan);
    std::size_t total = 0;
    for (const FieldPlan& f : plan.fields) total += field_size(in, f, cache);
    return total;
}

// Copies the key bytes the plan holds for the field, with a single-byte fast path.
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

// The bit pattern of a float or double is moved through memcpy into a same-sized integer and
// written as a fixed32 or fixed64.
template <class T>
inline std::uint8_t* put_fixed(std::uint8_t* p, T v) {
    if constexpr (sizeof(T) == 4) {
        std::uint32_t bits;
        std::memcpy(&bits, &v, 4);
        return wire::put_fixed32(p, bits);
    } else {
        std::uint64_t bits;
        std::memcpy(&bits, &v, 8);
        return wire::put_fixed64(p, bits);
    }
}

std::uint8_t* write_body(const Message& m, const MessagePlan& plan, std::uint8_t* p, SizeCache& cache);

// A packed run: key, length and values, or nothing for no values.
template <class T, class Put>
std::uint8_t* write_run(const Reader& in, const FieldPlan& f, std::uint8_t* p, SizeCache& cache, Put put) {
    const google::protobuf::RepeatedField<T>& values = in.repeated<T>(f);
    if (values.empty()) return p;
    p = put_key(p, f);
    // The length is taken from the cache, not recomputed, so it must be the slot field_size
    // reserved for this run.
    p = wire::put_varint(p, cache.next());
    for (const T v : values) p = put(p, v);
    return p;
}

std::uint8_t* write_packed(const Reader& in, const FieldPlan& f, std::uint8_t* p, SizeCache& cache) {
    switch (f.kind) {
        case Kind::Int32: return write_run<std::int32_t>(in, f, p, cache, [](std::uint8_t* q, std::int32_t v) { return wire::put_int32(q, v); });
        case Kind::UInt32: return write_run<std::uint32_t>(in, f, p, cache, [](std::uint8_t* q, std::uint32_t v) { return wire::put_varint32(q, v); });
        case Kind::Bool:
            return write_run<bool>(in, f, p, cache, [](std::uint8_t* q, bool v) {
                *q = v ? 1 : 0;
                return q + 1;
            });
        case Kind::Float: return write_run<float>(in, f, p, cache, [](std::uint8_t* q, float v) { return put_fixed(q, v); });
        case Kind::Double: return write_run<double>(in, f, p, cache, [](std::uint8_t* q, double v) { return put_fixed(q, v); });
        default: return p;
    }
}

// Mirrors field_size branch for branch. A skip condition changed in one and not the other puts the
// cache reads out of step and the written bytes out of line with the size counted.
std::uint8_t* write_field(const Reader& in, const FieldPlan& f, std::uint8_t* p, SizeCache& cache) {
    if (f.repeated) {
        if (f.packed()) return write_packed(in, f, p, cache);
        if (f.kind == Kind::Message) {
            const int count = in.message_count(f);
            for (int i = 0; i < count; ++i) {
                p = put_key(p, f);
                p = wire::put_varint(p, cache.next());
                p = write_body(in.message_at(f, i), *f.nested, p, cache);
            }
            return p;
        }
        for (const std::string& s : in.strings(f))
            p = put_bytes(put_key(p, f), s);
        return p;
    }
    switch (f.kind) {
        case Kind::Int32:
            if (const auto v = in.get<std::int32_t>(f); v != 0) p = wire::put_int32(put_key(p, f), v);
            return p;
        case Kind::UInt32:
            if (const auto v = in.get<std::uint32_t>(f); v != 0) p = wire::put_varint32(put_key(p, f), v);
            return p;
        case Kind::Bool:
            if (in.get<bool>(f)) {
                p = put_key(p, f);
                *p++ = 1;
            }
            return p;
        case Kind::Float:
            // The same test as field_size: -0.0 compares equal to 0.0 and is left out.
            if (const auto v = in.get<float>(f); v != 0.0f) p = put_fixed(put_key(p, f), v);
            return p;
        case Kind::Double:
            if (const auto v = in.get<double>(f); v != 0.0) p = put_fixed(put_key(p, f), v);
            return p;
        case Kind::String:
        case Kind::Bytes:
            if (const std::string& s = in.string(f); !s.empty()) p = put_bytes(put_key(p, f), s);
            return p;
        case Kind::Message:
            if (in.has_message(f)) {
                p = put_key(p, f);
                p = wire::put_varint(p, cache.next());
                p = write_body(in.message(f), *f.nested, p, cache);
            }
            return p;
    }
    return p;
}

std::uint8_t* write_body(const Message& m, const MessagePlan& plan, std::uint8_t* p, SizeCache& cache) {
    const Reader in(m, plan);
    for (const FieldPlan& f : plan.fields) p = write_field(in, f, p, cache);
    return p;
}

}  // namespace

// The cache is filled and then dropped; only the sum is returned.
std::size_t encoded_size(const Message& msg) {
    SizeCache cache;
    return body_size(msg, detail::plan_for(msg), cache);
}

void encode_append(const Message& msg, std::string& out) {
    const MessagePlan& plan = detail::plan_for(msg);
    SizeCache cache;
    const std::size_t size = body_size(msg, plan, cache);
    // An empty encoding leaves `out` untouched.
    if (size == 0) return;
    const std::size_t start = out.size();
    // The callback returns the length itself: libstdc++ 12 may hand it a larger `n`.
    out.resize_and_overwrite(start + size, [&](char* data, std::size_t) {
        // write_body follows the same walk as body_size, so it fills the size bytes counted after
        // start.
        write_body(msg, plan, reinterpret_cast<std::uint8_t*>(data + start), cache);
        return start + size;
    });
}

// Starts from an empty string, so the result holds just this message's encoding.
std::string encode(const Message& msg) {
    std::string out;
    encode_append(msg, out);
    return out;
}

}  // namespace zuv::proto
