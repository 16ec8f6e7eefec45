// The reply form: every field of the message, keys in ascending byte order at every level.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// The decimal text of every byte value followed by a comma, in four bytes (spare ones at the end).
struct ByteTexts {
    char text[256][4] = {};
    std::uint8_t digits[256] = {};
    constexpr ByteTexts() {
        for (unsigned v = 0; v < 256; ++v) {
            const unsigned d = v >= 100 ? 3 : v >= 10 ? 2 : 1;
            for (unsigned i = 0, x = v; i < d; ++i, x /= 10) text[v][d - 1 - i] = static_cast<char>('0' + x % 10);
            text[v][d] = ',';
            digits[v] = static_cast<std::uint8_t>(d);
        }
    }
};
constexpr ByteTexts kByteTexts;

// Room left after a bytes field's text for the fields that follow it, so that a reply made
// mostly of one such field (an image) takes one allocation.
constexpr std::size_t kRoomAfterBytes = 256;

// Images make up most reply bytes: the text is measured first and written into one allocation of
// its size, each value copied as four bytes of which the next value overwrites the spare ones.
void append_bytes(std::string& out, const std::string& bytes) {
    std::size_t length = 2 + (bytes.empty() ? 0 : bytes.size() - 1);
    for (const char b : bytes) length += kByteTexts.digits[static_cast<unsigned char>(b)];
    const std::size_t at = out.size();
    if (out.capacity() < at + length + kRoomAfterBytes) out.reserve(at + length + kRoomAfterBytes);
    out.resize_and_overwrite(at + length + 3, [&](char* p, std::size_t) {
        char* w = p + at;
        *w++ = '[';
        for (const char b : bytes) {
            const auto v = static_cast<unsigned char>(b);
            std::memcpy(w, kByteTexts.text[v], 4);
            w += kByteTexts.digits[v] + 1;
        }
        if (!bytes.empty()) --w;  // over the last comma
        *w++ = ']';
        return static_cast<std::size_t>(w - p);
    });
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

// JSON bytes per encoded byte, as a fraction; widen keeps the larger.
struct Ratio {
    std::uint64_t num = 0;
    std::uint64_t den = 1;
};

void widen(Ratio& r, std::uint64_t num, std::uint64_t den) {
    if (num * r.den > r.num * den) r = Ratio{num, den};
}

// The reply form of a message type as a bound: `fixed`, the text with every singular scalar at
// its widest, every nested message present and every string, bytes and repeated field empty;
// `per_byte`, the most that each byte of the encoding can add to it. Every such addition costs
// encoded bytes: a string byte, a byte of bytes, a packed value, an element (its key and length
// at least).
struct TextBound {
    std::size_t fixed = 0;
    Ratio per_byte;
};

// Widest number text: sign, 17 digits, point, "e-308".
constexpr std::size_t kWidestNumber = 24;

TextBound text_bound(const MessagePlan& plan, int depth) {
    if (depth > 32) {
        std::fprintf(stderr, "JSON size bound: %s nests itself\n", plan.record_name.c_str());
        std::abort();
    }
    TextBound b;
    b.fixed = 2 + (plan.by_name.empty() ? 0 : plan.by_name.size() - 1);  // braces, commas
    for (const FieldPlan* f : plan.by_name) {
        std::string key;
        json_append_string(key, f->name);
        b.fixed += key.size() + 1;
        const std::uint64_t element = f->key_len + 1u;  // the least an element costs: key and length
        TextBound nested;
        if (f->kind == Kind::Message) {
            nested = text_bound(*f->nested, depth + 1);
            widen(b.per_byte, nested.per_byte.num, nested.per_byte.den);
        }
        if (f->repeated) {
            b.fixed += 2;  // []
            switch (f->kind) {
                case Kind::Int32:
                case Kind::UInt32: widen(b.per_byte, 4, 1); break;  // "127," from one byte
                case Kind::Bool: widen(b.per_byte, 6, 1); break;    // "false,"
                case Kind::Float: widen(b.per_byte, kWidestNumber + 1, 4); break;
                case Kind::Double: widen(b.per_byte, kWidestNumber + 1, 8); break;
                case Kind::String:
                    widen(b.per_byte, 3, element);  // "",
                    widen(b.per_byte, 6, 1);        // a control character, escaped
                    break;
                case Kind::Bytes:
                    widen(b.per_byte, 3, element);  // [],
                    widen(b.per_byte, 4, 1);        // 255,
                    break;
                case Kind::Message: widen(b.per_byte, nested.fixed + 1, element); break;
            }
            continue;
        }
        switch (f->kind) {
            case Kind::Int32: b.fixed += 11; break;
            case Kind::UInt32: b.fixed += 10; break;
            case Kind::Bool: b.fixed += 5; break;
            case Kind::Float:
            case Kind::Double: b.fixed += kWidestNumber; break;
            case Kind::String:
                b.fixed += 2;
                widen(b.per_byte, 6, 1);
                break;
            case Kind::Bytes:
                b.fixed += 2;
                widen(b.per_byte, 4, 1);
                break;
            case Kind::Message: b.fixed += std::max<std::size_t>(4, nested.fixed); break;  // null, or present
        }
    }
    return b;
}

}  // namespace

std::size_t json_size_limit(const Message& prototype, std::size_t encoded_size) {
    const TextBound b = text_bound(detail::plan_for(prototype), 0);
    return b.fixed + static_cast<std::size_t>((b.per_byte.num * encoded_size + b.per_byte.den - 1) / b.per_byte.den);
}

void to_json_append(const Message& msg, std::string& out) { append_message(out, msg, detail::plan_for(msg)); }

std::string to_json(const Message& msg) {
    std::string out;
    out.reserve(128);
    to_json_append(msg, out);
    return out;
}

}  // namespace zuv::proto
