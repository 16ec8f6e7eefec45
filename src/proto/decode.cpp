/*
 * Decodes wire bytes into a record by walking the record's precomputed plan. decode_into clears
 * the record, looks up its plan and runs a Decoder over the whole buffer. The Decoder reads each
 * key and sends each declared field to a typed reader, which writes through the record's
 * accessors. It skips unknown fields and groups, and every nested message or group level uses one
 * unit of the nesting budget. The first failure stops everything. Its reason, plus the chain of
 * enclosing fields gathered as the recursion unwinds, becomes the error text, and the record is
 * cleared again.
 */
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "proto/codec.hpp"
#include "proto/field_access.hpp"
#include "proto/plan.hpp"
#include "proto/utf8.hpp"
#include "proto/wire.hpp"

namespace zuv::proto {
namespace {

using detail::FieldPlan;
using detail::Kind;
using detail::MessagePlan;
using google::protobuf::Message;
using wire::WireType;
using Writer = detail::Access<Message>;

// Decoding starts with this many levels for nested messages and skipped groups.
constexpr int kNestingBudget = 100;

// Each reason maps to one fixed phrase in Failure::text.
enum class Reason {
    InvalidVarint,
    InvalidKeyValue,
    InvalidWireTypeValue,
    InvalidTag,
    InvalidWireType,
    BufferUnderflow,
    DelimitedLengthExceeded,
    UnexpectedEndGroup,
    InvalidString,
    RecursionLimit,
};

struct Failure {
    Reason reason = Reason::InvalidVarint;
    // got and expected below are filled in only for InvalidWireType.
    std::uint64_t value = 0;  // the key or the wire type value, where the reason names it
    WireType got = WireType::Varint;
    WireType expected = WireType::Varint;
    // (record, field) of every declared field the failure arose in, innermost first.
    std::vector<std::pair<const MessagePlan*, const FieldPlan*>> context;

    // Example: record A has field b holding a record B, whose field c carries bad UTF-8. The text
    // is "failed to decode Protobuf message: B.c: A.b: invalid string value: data is not UTF-8
    // encoded".
    std::string text() const {
        std::string out = "failed to decode Protobuf message: ";
        for (const auto& [plan, field] : context) {
            out += plan->record_name;
            out += '.';
            out += field->name;
            out += ": ";
        }
        switch (reason) {
            case Reason::InvalidVarint: out += "invalid varint"; break;
            case Reason::InvalidKeyValue: out += fmt::format("invalid key value: {}", value); break;
            case Reason::InvalidWireTypeValue: out += fmt::format("invalid wire type value: {}", value); break;
            // The text is fixed because this reason is raised only for field number 0.
            case Reason::InvalidTag: out += "invalid tag value: 0"; break;
            case Reason::InvalidWireType:
                out += fmt::format("invalid wire type: {} (expected {})", wire::name(got), wire::name(expected));
                break;
            case Reason::BufferUnderflow: out += "buffer underflow"; break;
            case Reason::DelimitedLengthExceeded: out += "delimited length exceeded"; break;
            case Reason::UnexpectedEndGroup: out += "unexpected end group tag"; break;
            case Reason::InvalidString: out += "invalid string value: data is not UTF-8 encoded"; break;
            case Reason::RecursionLimit: out += "recursion limit reached"; break;
        }
        return out;
    }
};

// Every read is bounded by the end of the whole payload, not by the end of the enclosing
// nested body: a value that crosses a nested boundary is caught afterwards as "delimited length
// exceeded", which is the reason the peers expect.
class Decoder {
public:
    // end is the end of the whole payload, and every read is checked against it.
    explicit Decoder(const std::uint8_t* end) : end_(end) {}

    Failure failure;

    // Reads fields until p reaches limit. A field that runs past limit leaves p beyond it, and the
    // caller's p != end check then reports it. Context is added only for declared fields, so a
    // failure while skipping an unknown field gets no record.field prefix.
    bool message(const std::uint8_t*& p, const std::uint8_t* limit, Message& m, const MessagePlan& plan,
                 int budget) {
        const Writer out(m, plan);
        // At the top level, limit equals end_, so the loop stops only at the end of the payload or
        // on a failure.
        while (p < limit) {
            std::uint32_t number;
            WireType wt;
            if (!key(p, number, wt)) return false;
            const FieldPlan* f = plan.find(number);
            if (f == nullptr) {
                // Unknown fields are skipped and never stored, so a decoded record keeps none.
                if (!skip(p, wt, number, budget)) return false;
                continue;
            }
            if (!field(p, out, *f, wt, budget)) {
                // Appended as the recursion unwinds, after the inner level has added its own
                // entry, which puts the innermost field first.
                failure.context.emplace_back(&plan, f);
                return false;
            }
        }
        return true;
    }

private:
    // Always returns false, so callers can write return fail(...).
    bool fail(Reason reason, std::uint64_t value = 0) {
        failure.reason = reason;
        failure.value = value;
        return false;
    }

    std::size_t left(const std::uint8_t* p) const { return static_cast<std::size_t>(end_ - p); }

    bool varint(const std::uint8_t*& p, std::uint64_t& v) {
        // Bounded by end_, not by the limit of the enclosing nested record.
        return wire::get_varint(p, end_, v) || fail(Reason::InvalidVarint);
    }

    bool key(const std::uint8_t*& p, std::uint32_t& number, WireType& wt) {
        std::uint64_t k;
        if (!varint(p, k)) return false;
        // A key wider than 32 bits is reported with its full value. For example, key 0x100000008
        // gives "invalid key value: 4294967304".
        if (k > 0xFFFFFFFFull) return fail(Reason::InvalidKeyValue, k);
        // Wire types 6 and 7 are undefined. Only the low three bits are reported.
        if ((k & 7) > 5) return fail(Reason::InvalidWireTypeValue, k & 7);
        // Field number 0 is not a valid tag.
        if ((k >> 3) == 0) return fail(Reason::InvalidTag);
        number = static_cast<std::uint32_t>(k >> 3);
        wt = static_cast<WireType>(k & 7);
        return true;
    }

    // A length prefix that must fit in what is left of the payload.
    bool length(const std::uint8_t*& p, std::size_t& len) {
        std::uint64_t v;
        if (!varint(p, v)) return false;
        // Compared with what is left of the whole payload. Example: with 3 bytes left after the
        // prefix, a length of 5 fails as buffer underflow.
        if (v > left(p)) return fail(Reason::BufferUnderflow);
        len = static_cast<std::size_t>(v);
        return true;
    }

    bool skip(const std::uint8_t*& p, WireType wt, std::uint32_t number, int budget) {
        // At budget 0, skipping any unknown field fails, even a plain varint.
        if (budget == 0) return fail(Reason::RecursionLimit);
        std::uint64_t len = 0;
        switch (wt) {
            // A varint is skipped by reading it, and only its validity matters.
            case WireType::Varint: return varint(p, len);
            case WireType::SixtyFourBit: len = 8; break;
            case WireType::ThirtyTwoBit: len = 4; break;
            case WireType::LengthDelimited:
                // Read without length()'s check; the shared bounds check below covers this case.
                if (!varint(p, len)) return false;
                break;
            case WireType::StartGroup:
                // Reads inner keys until the matching end-group, skipping each inner field one
                // level deeper. An end-group with a different number fails.
                for (;;) {
                    std::uint32_t inner;
                    WireType inner_wt;
                    if (!key(p, inner, inner_wt)) return false;
                    if (inner_wt == WireType::EndGroup) {
                        if (inner != number) return fail(Reason::UnexpectedEndGroup);
                        return true;
                    }
                    if (!skip(p, inner_wt, inner, budget - 1)) return false;
                }
            // An end-group tag with no group open.
            case WireType::EndGroup: return fail(Reason::UnexpectedEndGroup);
        }
        // One bounds check for the fixed-width and length-delimited cases alike.
        if (len > left(p)) return fail(Reason::BufferUnderflow);
        p += len;
        return true;
    }

    template <class T>
    bool element(const std::uint8_t*& p, Kind kind, T& out) {
        // The stored bits are copied into the float unchanged, so -0.0 and NaN payloads keep their
        // exact bits.
        if constexpr (std::is_same_v<T, float>) {
            if (left(p) < 4) return fail(Reason::BufferUnderflow);
            const std::uint32_t bits = wire::get_fixed32(p);
            std::memcpy(&out, &bits, 4);
            p += 4;
            return true;
        } else if constexpr (std::is_same_v<T, double>) {
            if (left(p) < 8) return fail(Reason::BufferUnderflow);
            const std::uint64_t bits = wire::get_fixed64(p);
            std::memcpy(&out, &bits, 8);
            p += 8;
            return true;
        } else {
            std::uint64_t v;
            if (!varint(p, v)) return false;
            (void)kind;
            if constexpr (std::is_same_v<T, bool>) {
                // Any nonzero varint reads as true. For example, 2 gives true.
                out = v != 0;
            } else {
                // 32-bit fields keep the low 32 bits (int32 as two's complement).
                out = static_cast<T>(static_cast<std::uint32_t>(v));
            }
            return true;
        }
    }

    template <class T>
    bool scalar(const std::uint8_t*& p, const Writer& out, const FieldPlan& f) {
        T v{};
        if (!element(p, f.kind, v)) return false;
        // A later occurrence of a singular scalar overwrites the earlier value.
        out.set<T>(f, v);
        return true;
    }

    template <class T>
    bool repeated_scalar(const std::uint8_t*& p, const Writer& out, const FieldPlan& f, WireType wt) {
        google::protobuf::RepeatedField<T>* values = out.mutable_repeated<T>(f);
        // A non-packed element: one key, one element, appended to the list.
        if (wt != WireType::LengthDelimited) {
            T v;
            if (!element(p, f.kind, v)) return false;
            values->Add(v);
            return true;
        }
        std::size_t len;
        if (!length(p, len)) return false;
        // run_end may lie past the enclosing record's limit, and the enclosing check catches that.
        const std::uint8_t* run_end = p + len;
        if constexpr (sizeof(T) >= 4 && !std::is_integral_v<T>) {
            // Only float and double have a fixed width. When len divides evenly, the exact count
            // is reserved up front.
            if (len % sizeof(T) == 0) values->Reserve(values->size() + static_cast<int>(len / sizeof(T)));
        }
        while (p < run_end) {
            T v;
            if (!element(p, f.kind, v)) return false;
            values->Add(v);
        }
        // An element that crosses run_end leaves p past it. Example: a packed double run with len
        // 12 reads one element to byte 8, then a second to byte 16, and 16 != 12 fails.
        if (p != run_end) return fail(Reason::DelimitedLengthExceeded);
        return true;
    }

    bool field(const std::uint8_t*& p, const Writer& out, const FieldPlan& f, WireType wt, int budget) {
        // A field that reports packed() also takes a length-delimited run besides its declared
        // wire type. Any other mismatch records got and expected for the message.
        if (wt != f.wire && !(f.packed() && wt == WireType::LengthDelimited)) {
            failure.got = wt;
            failure.expected = f.wire;
            return fail(Reason::InvalidWireType);
        }
        if (f.repeated) {
            switch (f.kind) {
                case Kind::Int32: return repeated_scalar<std::int32_t>(p, out, f, wt);
                case Kind::UInt32: return repeated_scalar<std::uint32_t>(p, out, f, wt);
                case Kind::Bool: return repeated_scalar<bool>(p, out, f, wt);
                case Kind::Float: return repeated_scalar<float>(p, out, f, wt);
                case Kind::Double: return repeated_scalar<double>(p, out, f, wt);
                case Kind::String:
                case Kind::Bytes: {
                    std::size_t len;
                    if (!length(p, len)) return false;
                    const std::string_view s(reinterpret_cast<const char*>(p), len);
                    // The UTF-8 check applies to string fields only; bytes fields take any
                    // content.
                    if (f.kind == Kind::String && !is_utf8(s)) return fail(Reason::InvalidString);
                    out.add_string(f, std::string(s));
                    p += len;
                    return true;
                }
                // Each occurrence appends a new element and decodes into it.
                case Kind::Message: return nested(p, out.add_message(f), f, budget);
            }
            return true;
        }
        switch (f.kind) {
            case Kind::Int32: return scalar<std::int32_t>(p, out, f);
            case Kind::UInt32: return scalar<std::uint32_t>(p, out, f);
            case Kind::Bool: return scalar<bool>(p, out, f);
            case Kind::Float: return scalar<float>(p, out, f);
            case Kind::Double: return scalar<double>(p, out, f);
            case Kind::String:
            case Kind::Bytes: {
                std::size_t len;
                if (!length(p, len)) return false;
                const std::string_view s(reinterpret_cast<const char*>(p), len);
                if (f.kind == Kind::String && !is_utf8(s)) return fail(Reason::InvalidString);
                // The one copy into the record; the record takes the buffer over.
                out.set_string(f, std::string(s));
                p += len;
                return true;
            }
            case Kind::Message:
                // A later occurrence merges into the record that is already there.
                return nested(p, out.mutable_message(f), f, budget);
        }
        return true;
    }

    bool nested(const std::uint8_t*& p, Message& sub, const FieldPlan& f, int budget) {
        // Checked before the length is read. Starting from 100, one hundred levels of nesting
        // decode, and the 101st fails here.
        if (budget == 0) return fail(Reason::RecursionLimit);
        std::size_t len;
        if (!length(p, len)) return false;
        const std::uint8_t* nested_end = p + len;
        // The nested body is read against its own end. Unknown fields inside it are skipped at the
        // reduced budget.
        if (!message(p, nested_end, sub, *f.nested, budget - 1)) return false;
        // Catches a nested body whose last field ran past nested_end.
        if (p != nested_end) return fail(Reason::DelimitedLengthExceeded);
        return true;
    }

    const std::uint8_t* end_;
};

}  // namespace

std::expected<void, std::string> decode_into(std::string_view bytes, Message& out) {
    // Cleared first so that no earlier content mixes in. Cleared again on failure so that a partly
    // filled record is never returned.
    out.Clear();
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const std::uint8_t* end = p + bytes.size();
    Decoder decoder(end);
    // At the top level the limit is the end of the payload, and the budget starts at
    // kNestingBudget.
    if (decoder.message(p, end, out, detail::plan_for(out), kNestingBudget)) return {};
    out.Clear();
    return std::unexpected(decoder.failure.text());
}

}  // namespace zuv::proto
