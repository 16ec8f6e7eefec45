#pragma once
// Reply layouts as tables. A layout lists each field of a reply message with its offset, its
// width and kind on the wire, and the message member it fills; one routine reads every table.
// The kind on the wire must agree with the field's type (signed into int32, unsigned into
// uint32, float into float, text into string): a mismatch does not compile.

#include <array>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>

#include "msp/payload/bytes.hpp"
#include "msp/payload/text.hpp"

namespace zuv::msp::payload {

// A failed parse carries the reply's own invalid-length text.
template <class Reply>
using Parsed = std::expected<Reply, std::string>;

enum class Kind : std::uint8_t { unsigned_int, signed_int, ieee_float, text };

struct Wire {
    Kind kind;
    std::uint8_t width;
};

inline constexpr Wire u8{Kind::unsigned_int, 1};
inline constexpr Wire u16{Kind::unsigned_int, 2};
inline constexpr Wire u32{Kind::unsigned_int, 4};
inline constexpr Wire i16{Kind::signed_int, 2};
inline constexpr Wire i32{Kind::signed_int, 4};
inline constexpr Wire f32{Kind::ieee_float, 4};
constexpr Wire text(std::uint8_t width) { return {Kind::text, width}; }

namespace detail {

template <class F>
struct MemberOf;
template <class M, class R, class A>
struct MemberOf<R (M::*)(A)> {
    using Message = M;
    using Arg = A;
};
template <class M, class R>
struct MemberOf<R (M::*)()> {
    using Message = M;
    using Arg = R;  // a mutable_ accessor: the string it hands out
};

template <Wire W>
auto widen(Bytes p, std::size_t offset) {
    const std::uint32_t raw = read_le(p, offset, W.width);
    if constexpr (W.kind == Kind::unsigned_int) {
        return raw;
    } else if constexpr (W.kind == Kind::signed_int) {
        const unsigned shift = 32 - 8 * W.width;
        return static_cast<std::int32_t>(raw << shift) >> shift;
    } else {
        static_assert(W.kind == Kind::ieee_float && W.width == 4);
        return std::bit_cast<float>(raw);
    }
}

}  // namespace detail

// One field of a reply: where it ends in the payload and how it is filled.
template <class M>
struct FieldRead {
    std::size_t end;
    void (*read)(M&, Bytes);
};

// `at<i16, 2, &Attitude::set_pitch>()`: the field at byte 2, two bytes, signed.
// Text fields name the string's mutable_ accessor: `at<text(11), 0, &BuildInfo::mutable_build_date>()`.
template <Wire W, std::size_t Offset, auto Member>
constexpr auto at() {
    using Traits = detail::MemberOf<decltype(Member)>;
    using M = typename Traits::Message;
    using Arg = std::remove_cvref_t<typename Traits::Arg>;
    if constexpr (W.kind == Kind::text) {
        static_assert(std::is_same_v<Arg, std::string*>, "text goes into a string field");
    } else if constexpr (W.kind == Kind::signed_int) {
        static_assert(std::is_same_v<Arg, std::int32_t>, "a signed value widens into int32");
    } else if constexpr (W.kind == Kind::unsigned_int) {
        static_assert(std::is_same_v<Arg, std::uint32_t>, "an unsigned value widens into uint32");
    } else {
        static_assert(std::is_same_v<Arg, float>, "a float goes into a float field");
    }
    return FieldRead<M>{Offset + W.width, [](M& m, Bytes p) {
                            if constexpr (W.kind == Kind::text) {
                                *(m.*Member)() = lossy_utf8(p.subspan(Offset, W.width));
                            } else {
                                (m.*Member)(detail::widen<W>(p, Offset));
                            }
                        }};
}

// A signed 32-bit fixed-point value turned into a double by a true division. The divisor is an
// integer (every scale in use is one), since not every compiler takes a double template argument.
template <std::size_t Offset, auto Setter, std::int64_t Divisor>
constexpr auto scaled_i32() {
    using M = typename detail::MemberOf<decltype(Setter)>::Message;
    static_assert(std::is_same_v<typename detail::MemberOf<decltype(Setter)>::Arg, double>);
    return FieldRead<M>{Offset + 4, [](M& m, Bytes p) {
                            (m.*Setter)(static_cast<double>(detail::widen<i32>(p, Offset)) / static_cast<double>(Divisor));
                        }};
}

// A reply of fixed layout. A payload shorter than `min_len` is refused with `short_text`; a
// field is read when the payload covers it, so bytes past the layout are ignored and a field
// past `min_len` is optional.
template <class M, std::size_t N>
struct Fixed {
    std::size_t min_len;
    std::string_view short_text;
    std::array<FieldRead<M>, N> fields;

    Parsed<M> operator()(Bytes p) const {
        if (p.size() < min_len) return std::unexpected(std::string(short_text));
        M m;
        read_into(m, p);
        return m;
    }
    void read_into(M& m, Bytes p) const {
        for (const auto& f : fields) {
            if (f.end <= p.size()) f.read(m, p);
        }
    }
};
template <class M, std::size_t N>
Fixed(std::size_t, std::string_view, std::array<FieldRead<M>, N>) -> Fixed<M, N>;

// A reply that is a plain run of fixed-size entries with no count. Its length must be a whole
// multiple of the entry size (zero included); otherwise nothing is decoded.
template <class List, class Entry, std::size_t N>
Parsed<List> entries(Bytes p, std::size_t size, std::string_view bad_length_text,
                     const std::array<FieldRead<Entry>, N>& fields, Entry* (List::*add)()) {
    if (p.size() % size != 0) return std::unexpected(std::string(bad_length_text));
    List list;
    for (std::size_t at = 0; at < p.size(); at += size) {
        Entry* e = (list.*add)();
        for (const auto& f : fields) f.read(*e, p.subspan(at, size));
    }
    return list;
}

}  // namespace zuv::msp::payload
