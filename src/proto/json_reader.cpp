// The JSON request reader: reads a body straight into a message, and on the first error gives
// the exact rejection an HTTP client is promised: the path of the failing value, the message,
// and the line and column where reading stopped.
//
// Positions follow one rule set. A syntax error found while looking at a byte is reported at
// that byte (its 1-based column); one found after taking a byte, at the byte taken. An error
// about a value (wrong kind or range, a duplicate key) is reported where reading stopped: just
// after the value, or before the bracket of an array or object that was not taken.

#include <algorithm>
#include <charconv>
#include <system_error>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "proto/debug_text.hpp"
#include "proto/field_access.hpp"
#include "proto/json.hpp"
#include "proto/json_text.hpp"
#include "proto/plan.hpp"
#include "proto/utf8.hpp"

namespace zuv::proto {
namespace {

using detail::FieldPlan;
using detail::Kind;
using detail::MessagePlan;
using google::protobuf::Message;
using Writer = detail::Access<Message>;

// Containers read into a message nested deeper than this are refused, so no body can exhaust
// the stack. Skipped values have no limit of their own: they are passed over without recursion,
// and the body limit bounds them.
constexpr int kMaxDepth = 128;


struct Number {
    enum Kind { Unsigned, Signed, Float } kind = Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;

    // How reader texts show a value found where another was expected.
    std::string unexpected() const {
        switch (kind) {
            case Unsigned: return fmt::format("integer `{}`", u);
            case Signed: return fmt::format("integer `{}`", i);
            case Float: {
                std::string out = "floating point `";
                detail::append_shortest(out, f, detail::ExponentSign::NegativeOnly);
                out += '`';
                return out;
            }
        }
        return {};
    }
};

struct Segment {
    std::string key;  // empty with `index` set for an array element
    std::size_t index = 0;
    bool is_index = false;
};

class Reader {
public:
    explicit Reader(std::string_view text)
        : s_(reinterpret_cast<const unsigned char*>(text.data())), n_(text.size()) {}

    // The rejection, once a read has failed.
    JsonRejection rejection() const {
        std::size_t line = 1, column = 0;
        for (std::size_t k = 0; k < error_at_; ++k) {
            if (s_[k] == '\n') {
                ++line;
                column = 0;
            } else {
                ++column;
            }
        }
        std::string text = error_data_ ? "Failed to deserialize the JSON body into the target type: "
                                       : "Failed to parse the request body as JSON: ";
        if (!error_path_.empty()) {
            text += error_path_;
            text += ": ";
        }
        text += fmt::format("{} at line {} column {}", error_message_, line, column);
        return {error_data_ ? 422 : 400, std::move(text)};
    }

    // A message: an object, an array of its fields, or an error naming the message.
    bool message(Message& m, const MessagePlan& plan) {
        const int peek = whitespace();
        if (peek < 0) return peek_error("EOF while parsing a value");
        if (peek == '[') {
            if (!enter()) return false;
            ++i_;
            const Writer out(m, plan);
            bool first = true;
            bool more = true;
            std::size_t index = 0;
            for (const FieldPlan* f : plan.declared) {
                if (more && !next_element(first, more)) return false;
                if (!more) break;
                push_index(index++);
                if (!field_value(out, *f)) return false;
                pop();
            }
            if (!end_array()) return false;
            --depth_;
            return true;
        }
        if (peek == '{') {
            if (!enter()) return false;
            ++i_;
            const Writer out(m, plan);
            std::vector<bool> seen(plan.fields.size());
            bool first = true;
            for (;;) {
                std::string key;
                bool more = false;
                if (!next_key(first, more, key)) return false;
                if (!more) break;
                const FieldPlan* f = find(plan, key);
                if (f != nullptr) {
                    const auto slot = static_cast<std::size_t>(f - plan.fields.data());
                    if (seen[slot]) return duplicate(f->name);
                    seen[slot] = true;
                }
                if (!colon()) return false;
                push_key(std::move(key));
                if (!(f != nullptr ? field_value(out, *f) : skip_value())) return false;
                pop();
            }
            // next_key stopped at "}".
            ++i_;
            --depth_;
            return true;
        }
        return invalid_type_here(plan.json_expected);
    }

    // After the top-level value only white space may follow.
    bool end() {
        if (whitespace() >= 0) return peek_error("trailing characters");
        return true;
    }

private:
    // ---- errors -------------------------------------------------------------------------------

    bool fail(std::size_t at, std::string message, bool data) {
        error_at_ = at;
        error_message_ = std::move(message);
        error_data_ = data;
        error_path_.clear();
        bool first = true;
        for (const Segment& seg : path_) {
            if (seg.is_index) {
                error_path_ += fmt::format("[{}]", seg.index);
            } else {
                if (!first) error_path_ += '.';
                error_path_ += seg.key;
            }
            first = false;
        }
        return false;
    }
    // Found after taking a byte: reported at the byte taken.
    bool error(std::string message) { return fail(i_, std::move(message), false); }
    // Found while looking at a byte: reported at that byte.
    bool peek_error(std::string message) { return fail(std::min(i_ + 1, n_), std::move(message), false); }
    // A value that does not fit: reported where reading stopped.
    bool data_error(std::string message) { return fail(i_, std::move(message), true); }

    bool invalid_type(const std::string& found, std::string_view expected) {
        return data_error(fmt::format("invalid type: {}, expected {}", found, expected));
    }
    bool invalid_value(const std::string& found, std::string_view expected) {
        return data_error(fmt::format("invalid value: {}, expected {}", found, expected));
    }

    bool duplicate(const std::string& name) {
        // The object's closing steps still run before the position is taken: white space and
        // a closing brace right after the repeated key are passed over.
        if (whitespace() == '}') ++i_;
        return data_error(fmt::format("duplicate field `{}`", name));
    }

    // ---- bytes and structure ----------------------------------------------------------------

    int peek() const { return i_ < n_ ? s_[i_] : -1; }

    int whitespace() {
        while (i_ < n_) {
            const unsigned char c = s_[i_];
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
            ++i_;
        }
        return -1;
    }

    bool enter() {
        if (depth_ >= kMaxDepth) return peek_error("recursion limit exceeded");
        ++depth_;
        return true;
    }

    void push_key(std::string key) { path_.push_back({std::move(key), 0, false}); }
    void push_index(std::size_t index) { path_.push_back({{}, index, true}); }
    void pop() { path_.pop_back(); }

    // Before the next entry of an array (`close` "]") or object (`close` "}"): passes the
    // separating comma. `more` is cleared at the end of the container; otherwise `c` is the
    // entry's first byte, or -1 at the end of the body.
    bool before_entry(char close, bool& first, bool& more, int& c) {
        const bool list = close == ']';
        c = whitespace();
        if (c == close) {
            more = false;
            return true;
        }
        if (c == ',' && !first) {
            ++i_;
            c = whitespace();
        } else if (c >= 0) {
            if (!first) return peek_error(list ? "expected `,` or `]`" : "expected `,` or `}`");
            first = false;
        } else {
            return peek_error(list ? "EOF while parsing a list" : "EOF while parsing an object");
        }
        if (c == close) return peek_error("trailing comma");
        more = true;
        return true;
    }

    bool next_element(bool& first, bool& more) {
        int c;
        if (!before_entry(']', first, more, c)) return false;
        if (more && c < 0) return peek_error("EOF while parsing a value");
        return true;
    }

    // After the last element an array that is read by position must close.
    bool end_array() {
        const int c = whitespace();
        if (c == ']') {
            ++i_;
            return true;
        }
        if (c == ',') {
            ++i_;
            return peek_error(whitespace() == ']' ? "trailing comma" : "trailing characters");
        }
        if (c >= 0) return peek_error("trailing characters");
        return peek_error("EOF while parsing a list");
    }

    bool next_key(bool& first, bool& more, std::string& key) {
        int c;
        if (!before_entry('}', first, more, c)) return false;
        if (!more) return true;
        if (c == '"') {
            ++i_;
            return string(key);
        }
        if (c >= 0) return peek_error("key must be a string");
        return peek_error("EOF while parsing a value");
    }

    bool colon() {
        const int c = whitespace();
        if (c == ':') {
            ++i_;
            return true;
        }
        return peek_error(c >= 0 ? "expected `:`" : "EOF while parsing an object");
    }

    static const FieldPlan* find(const MessagePlan& plan, std::string_view key) {
        for (const FieldPlan& f : plan.fields) {
            if (f.name == key) return &f;
        }
        return nullptr;
    }

    // The rest of a literal whose first byte was taken.
    bool ident(std::string_view rest) {
        for (char expected : rest) {
            if (i_ == n_) return error("EOF while parsing a value");
            if (s_[i_++] != static_cast<unsigned char>(expected)) return error("expected ident");
        }
        return true;
    }

    // ---- strings ----------------------------------------------------------------------------

    static int hex(unsigned char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    bool hex_escape(std::uint32_t& out) {
        if (n_ - i_ < 4) {
            i_ = n_;
            return error("EOF while parsing a string");
        }
        std::uint32_t v = 0;
        bool ok = true;
        for (int k = 0; k < 4; ++k) {
            const int h = hex(s_[i_ + static_cast<std::size_t>(k)]);
            ok = ok && h >= 0;
            v = (v << 4) | static_cast<std::uint32_t>(h & 15);
        }
        i_ += 4;
        if (!ok) return error("invalid escape");
        out = v;
        return true;
    }

    bool escape(std::string& out) {
        if (i_ == n_) return error("EOF while parsing a string");
        const unsigned char c = s_[i_++];
        switch (c) {
            case '"': out += '"'; return true;
            case '\\': out += '\\'; return true;
            case '/': out += '/'; return true;
            case 'b': out += '\b'; return true;
            case 'f': out += '\f'; return true;
            case 'n': out += '\n'; return true;
            case 'r': out += '\r'; return true;
            case 't': out += '\t'; return true;
            case 'u': break;
            default: return error("invalid escape");
        }
        std::uint32_t n = 0;
        if (!hex_escape(n)) return false;
        if (n >= 0xDC00 && n <= 0xDFFF) return error("lone leading surrogate in hex escape");
        if (n < 0xD800 || n > 0xDBFF) {
            append_utf8(out, n);
            return true;
        }
        // A leading surrogate must be followed by an escaped trailing one.
        for (char expected : {'\\', 'u'}) {
            if (i_ == n_) return error("EOF while parsing a string");
            if (s_[i_++] != static_cast<unsigned char>(expected)) return error("unexpected end of hex escape");
        }
        std::uint32_t n2 = 0;
        if (!hex_escape(n2)) return false;
        if (n2 < 0xDC00 || n2 > 0xDFFF) return error("lone leading surrogate in hex escape");
        append_utf8(out, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
        return true;
    }

    // A string whose opening quote was taken, unescaped into `out`.
    bool string(std::string& out) {
        out.clear();
        std::size_t start = i_;
        for (;;) {
            while (i_ < n_ && s_[i_] != '"' && s_[i_] != '\\' && s_[i_] >= 0x20) ++i_;
            if (i_ == n_) return error("EOF while parsing a string");
            const unsigned char c = s_[i_];
            out.append(reinterpret_cast<const char*>(s_ + start), i_ - start);
            ++i_;
            if (c == '"') {
                if (!is_utf8(out)) return error("invalid unicode code point");
                return true;
            }
            if (c != '\\') return error("control character (\\u0000-\\u001F) found while parsing a string");
            if (!escape(out)) return false;
            start = i_;
        }
    }

    // A string passed over: escapes are checked, not decoded.
    bool skip_string() {
        for (;;) {
            while (i_ < n_ && s_[i_] != '"' && s_[i_] != '\\' && s_[i_] >= 0x20) ++i_;
            if (i_ == n_) return error("EOF while parsing a string");
            const unsigned char c = s_[i_];
            if (c == '"') {
                ++i_;
                return true;
            }
            if (c != '\\') return error("control character (\\u0000-\\u001F) found while parsing a string");
            ++i_;
            if (i_ == n_) return error("EOF while parsing a string");
            const unsigned char e = s_[i_++];
            if (e == 'u') {
                std::uint32_t ignored = 0;
                if (!hex_escape(ignored)) return false;
            } else if (std::string_view("\"\\/bfnrt").find(static_cast<char>(e)) == std::string_view::npos) {
                return error("invalid escape");
            }
        }
    }

    // ---- numbers ----------------------------------------------------------------------------

    bool digit_here() const { return i_ < n_ && s_[i_] >= '0' && s_[i_] <= '9'; }

    // The value of the number text read so far, correctly rounded; `significand` and `exponent`
    // (its digits kept, and the power of ten they scale by) tell overflow from underflow.
    bool from_parts(bool positive, std::uint64_t significand, std::int64_t exponent, double& out) {
        const char* first = reinterpret_cast<const char*>(s_ + number_start_);
        const char* last = reinterpret_cast<const char*>(s_ + i_);
        const auto r = std::from_chars(first, last, out);
        if (r.ec == std::errc::result_out_of_range) {
            std::int64_t magnitude = exponent;
            for (std::uint64_t v = significand; v >= 10; v /= 10) ++magnitude;
            if (significand != 0 && magnitude >= 0) return error("number out of range");
            out = positive ? 0.0 : -0.0;
        } else if (r.ec != std::errc() || std::isinf(out)) {
            return error("number out of range");
        }
        return true;
    }

    bool exponent_part(bool positive, std::uint64_t significand, std::int64_t starting, double& out) {
        ++i_;  // e or E
        bool positive_exp = true;
        if (peek() == '+') {
            ++i_;
        } else if (peek() == '-') {
            ++i_;
            positive_exp = false;
        }
        if (i_ == n_) return error("EOF while parsing a value");
        const unsigned char first = s_[i_++];
        if (first < '0' || first > '9') return error("invalid number");
        std::int64_t exp = first - '0';
        while (digit_here()) {
            const int d = s_[i_++] - '0';
            if (exp > (std::numeric_limits<std::int32_t>::max() - d) / 10) {
                // Beyond any double: an error for large numbers, zero for tiny ones.
                if (significand != 0 && positive_exp) return error("number out of range");
                while (digit_here()) ++i_;
                out = positive ? 0.0 : -0.0;
                return true;
            }
            exp = exp * 10 + d;
        }
        return from_parts(positive, significand, positive_exp ? starting + exp : starting - exp, out);
    }

    bool decimal_part(bool positive, std::uint64_t significand, std::int64_t before, double& out) {
        ++i_;  // '.'
        std::int64_t after = 0;
        while (digit_here()) {
            const auto d = static_cast<std::uint64_t>(s_[i_] - '0');
            if (significand > (UINT64_MAX - d) / 10) {
                // Further digits cannot change the double: pass over them.
                while (digit_here()) ++i_;
                if (peek() == 'e' || peek() == 'E') return exponent_part(positive, significand, before + after, out);
                return from_parts(positive, significand, before + after, out);
            }
            ++i_;
            significand = significand * 10 + d;
            --after;
        }
        if (after == 0) return peek_error(i_ < n_ ? "invalid number" : "EOF while parsing a value");
        if (peek() == 'e' || peek() == 'E') return exponent_part(positive, significand, before + after, out);
        return from_parts(positive, significand, before + after, out);
    }

    // A number after its optional minus sign: an unsigned or signed integer when written
    // without fraction and exponent and within 64 bits, a double otherwise.
    bool number(bool positive, Number& out) {
        number_start_ = positive ? i_ : i_ - 1;
        if (i_ == n_) return error("EOF while parsing a value");
        const unsigned char first = s_[i_++];
        std::uint64_t significand = 0;
        if (first == '0') {
            if (digit_here()) return peek_error("invalid number");
        } else if (first >= '1' && first <= '9') {
            significand = first - '0';
            while (digit_here()) {
                const auto d = static_cast<std::uint64_t>(s_[i_] - '0');
                if (significand > (UINT64_MAX - d) / 10) {
                    // Too long for 64 bits: read on as a double, keeping the digits so far.
                    std::int64_t exponent = 0;
                    while (digit_here()) {
                        ++i_;
                        ++exponent;
                    }
                    out.kind = Number::Float;
                    if (peek() == '.') return decimal_part(positive, significand, exponent, out.f);
                    if (peek() == 'e' || peek() == 'E') return exponent_part(positive, significand, exponent, out.f);
                    return from_parts(positive, significand, exponent, out.f);
                }
                ++i_;
                significand = significand * 10 + d;
            }
        } else {
            return error("invalid number");
        }
        if (peek() == '.') {
            out.kind = Number::Float;
            return decimal_part(positive, significand, 0, out.f);
        }
        if (peek() == 'e' || peek() == 'E') {
            out.kind = Number::Float;
            return exponent_part(positive, significand, 0, out.f);
        }
        if (positive) {
            out.kind = Number::Unsigned;
            out.u = significand;
        } else if (significand == 0 || significand > static_cast<std::uint64_t>(INT64_MAX) + 1) {
            // -0 is no integer, and neither is anything below the signed 64-bit range.
            out.kind = Number::Float;
            out.f = -static_cast<double>(significand);
        } else {
            out.kind = Number::Signed;
            out.i = static_cast<std::int64_t>(0 - significand);
        }
        return true;
    }

    // A number passed over: its form is checked, its value is not computed.
    bool skip_number() {
        const unsigned char first = i_ < n_ ? s_[i_++] : 0;
        if (first == '0') {
            if (digit_here()) return peek_error("invalid number");
        } else if (first >= '1' && first <= '9') {
            while (digit_here()) ++i_;
        } else {
            return error("invalid number");
        }
        if (peek() == '.') {
            ++i_;
            if (!digit_here()) return peek_error("invalid number");
            while (digit_here()) ++i_;
        }
        if (peek() == 'e' || peek() == 'E') {
            ++i_;
            if (peek() == '+' || peek() == '-') ++i_;
            const unsigned char d = i_ < n_ ? s_[i_++] : 0;
            if (d < '0' || d > '9') return error("invalid number");
            while (digit_here()) ++i_;
        }
        return true;
    }

    // ---- values -----------------------------------------------------------------------------

    // The value at hand is not of the expected kind: read it far enough to name it.
    bool invalid_type_here(std::string_view expected) {
        switch (peek()) {
            case 'n':
                ++i_;
                if (!ident("ull")) return false;
                return invalid_type("null", expected);
            case 't':
                ++i_;
                if (!ident("rue")) return false;
                return invalid_type("boolean `true`", expected);
            case 'f':
                ++i_;
                if (!ident("alse")) return false;
                return invalid_type("boolean `false`", expected);
            case '"': {
                ++i_;
                std::string text;
                if (!string(text)) return false;
                std::string found = "string ";
                append_debug_quoted(found, text);
                return invalid_type(found, expected);
            }
            case '[': return invalid_type("sequence", expected);
            case '{': return invalid_type("map", expected);
            default: break;
        }
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
            const bool positive = peek() != '-';
            if (!positive) ++i_;
            Number n;
            if (!number(positive, n)) return false;
            return invalid_type(n.unexpected(), expected);
        }
        return peek_error("expected value");
    }

    // A JSON number where a number field is expected.
    bool number_value(std::string_view expected, Number& n) {
        const int c = whitespace();
        if (c < 0) return peek_error("EOF while parsing a value");
        if (c == '-') {
            ++i_;
            return number(false, n);
        }
        if (c >= '0' && c <= '9') return number(true, n);
        return invalid_type_here(expected);
    }

    bool uint_value(std::string_view expected, std::uint64_t max, std::uint32_t& out) {
        Number n;
        if (!number_value(expected, n)) return false;
        if (n.kind == Number::Float) return invalid_type(n.unexpected(), expected);
        if (n.kind == Number::Signed || n.u > max) return invalid_value(n.unexpected(), expected);
        out = static_cast<std::uint32_t>(n.u);
        return true;
    }

    bool int32_value(std::int32_t& out) {
        Number n;
        if (!number_value("i32", n)) return false;
        if (n.kind == Number::Float) return invalid_type(n.unexpected(), "i32");
        if (n.kind == Number::Unsigned) {
            if (n.u > static_cast<std::uint64_t>(INT32_MAX)) return invalid_value(n.unexpected(), "i32");
            out = static_cast<std::int32_t>(n.u);
        } else {
            if (n.i < INT32_MIN) return invalid_value(n.unexpected(), "i32");
            out = static_cast<std::int32_t>(n.i);
        }
        return true;
    }

    bool double_value(std::string_view expected, double& out) {
        Number n;
        if (!number_value(expected, n)) return false;
        out = n.kind == Number::Unsigned ? static_cast<double>(n.u)
              : n.kind == Number::Signed ? static_cast<double>(n.i)
                                         : n.f;
        return true;
    }

    bool float_value(float& out) {
        Number n;
        if (!number_value("f32", n)) return false;
        out = n.kind == Number::Unsigned ? static_cast<float>(n.u)
              : n.kind == Number::Signed ? static_cast<float>(n.i)
                                         : static_cast<float>(n.f);
        // A magnitude beyond the 32-bit range is refused instead of becoming an infinity.
        if (std::isinf(out)) return invalid_value(n.unexpected(), "f32");
        return true;
    }

    bool bool_value(bool& out) {
        const int c = whitespace();
        if (c < 0) return peek_error("EOF while parsing a value");
        if (c == 't' || c == 'f') {
            ++i_;
            if (!ident(c == 't' ? "rue" : "alse")) return false;
            out = c == 't';
            return true;
        }
        return invalid_type_here("a boolean");
    }

    bool string_value(std::string& out) {
        const int c = whitespace();
        if (c < 0) return peek_error("EOF while parsing a value");
        if (c != '"') return invalid_type_here("a string");
        ++i_;
        return string(out);
    }

    // One value of a field's element type (the field itself when it is singular).
    bool element(const Writer& out, const FieldPlan& f) {
        switch (f.kind) {
            case Kind::UInt32: {
                std::uint32_t v = {};
                if (!uint_value("u32", UINT32_MAX, v)) return false;
                f.repeated ? out.mutable_repeated<std::uint32_t>(f)->Add(v) : out.set<std::uint32_t>(f, v);
                return true;
            }
            case Kind::Int32: {
                std::int32_t v = {};
                if (!int32_value(v)) return false;
                f.repeated ? out.mutable_repeated<std::int32_t>(f)->Add(v) : out.set<std::int32_t>(f, v);
                return true;
            }
            case Kind::Float: {
                float v = {};
                if (!float_value(v)) return false;
                f.repeated ? out.mutable_repeated<float>(f)->Add(v) : out.set<float>(f, v);
                return true;
            }
            case Kind::Double: {
                double v = {};
                if (!double_value("f64", v)) return false;
                f.repeated ? out.mutable_repeated<double>(f)->Add(v) : out.set<double>(f, v);
                return true;
            }
            case Kind::Bool: {
                bool v = {};
                if (!bool_value(v)) return false;
                f.repeated ? out.mutable_repeated<bool>(f)->Add(v) : out.set<bool>(f, v);
                return true;
            }
            case Kind::String: {
                std::string v;
                if (!string_value(v)) return false;
                f.repeated ? out.add_string(f, std::move(v)) : out.set_string(f, std::move(v));
                return true;
            }
            case Kind::Bytes: {
                // A byte sequence is an array of numbers 0 to 255.
                std::string v;
                if (!byte_array(v)) return false;
                f.repeated ? out.add_string(f, std::move(v)) : out.set_string(f, std::move(v));
                return true;
            }
            case Kind::Message: {
                return message(f.repeated ? out.add_message(f) : out.mutable_message(f), *f.nested);
            }
        }
        return true;
    }

    bool byte_array(std::string& out) {
        const int c = whitespace();
        if (c < 0) return peek_error("EOF while parsing a value");
        if (c != '[') return invalid_type_here("a sequence");
        if (!enter()) return false;
        ++i_;
        bool first = true, more = true;
        for (std::size_t index = 0;; ++index) {
            if (!next_element(first, more)) return false;
            if (!more) break;
            push_index(index);
            std::uint32_t b = 0;
            if (!uint_value("u8", 255, b)) return false;
            pop();
            out += static_cast<char>(b);
        }
        ++i_;  // "]"
        --depth_;
        return true;
    }

    bool field_value(const Writer& out, const FieldPlan& f) {
        if (f.repeated) {
            // A list: an array of elements, every one in the element's form.
            const int c = whitespace();
            if (c < 0) return peek_error("EOF while parsing a value");
            if (c != '[') return invalid_type_here("a sequence");
            if (!enter()) return false;
            ++i_;
            bool first = true, more = true;
            for (std::size_t index = 0;; ++index) {
                if (!next_element(first, more)) return false;
                if (!more) break;
                push_index(index);
                if (!element(out, f)) return false;
                pop();
            }
            ++i_;  // "]"
            --depth_;
            return true;
        }
        if (f.kind == Kind::Message) {
            // A nested message may be null: it stays absent.
            if (whitespace() == 'n') {
                ++i_;
                if (!ident("ull")) return false;
                out.reflection->ClearField(&out.record, f.fd);
                return true;
            }
        }
        return element(out, f);
    }

    // Any JSON value, passed over without recursion: open containers are kept on a stack of
    // their kinds, one byte each.
    bool skip_value() {
        std::vector<unsigned char> open;
        for (;;) {
            // A value.
            const int c = whitespace();
            if (c < 0) return peek_error("EOF while parsing a value");
            bool opened = false;
            switch (c) {
                case 'n': ++i_; if (!ident("ull")) return false; break;
                case 't': ++i_; if (!ident("rue")) return false; break;
                case 'f': ++i_; if (!ident("alse")) return false; break;
                case '-': ++i_; if (!skip_number()) return false; break;
                case '"': ++i_; if (!skip_string()) return false; break;
                case '[':
                case '{':
                    open.push_back(static_cast<unsigned char>(c));
                    ++i_;
                    opened = true;
                    break;
                default:
                    if (c >= '0' && c <= '9') {
                        if (!skip_number()) return false;
                        break;
                    }
                    return peek_error("expected value");
            }
            if (!opened && open.empty()) return true;
            // Close what ends here; stop at a comma or at the first value of a new container.
            bool accept_comma = !opened;
            for (;;) {
                const int d = whitespace();
                const unsigned char frame = open.back();
                if (d == ',' && accept_comma) {
                    ++i_;
                    break;
                }
                if ((d == ']' && frame == '[') || (d == '}' && frame == '{')) {
                    ++i_;
                    open.pop_back();
                    if (open.empty()) return true;
                    accept_comma = true;
                    continue;
                }
                if (d < 0) return peek_error(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
                if (accept_comma) return peek_error(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
                break;
            }
            if (open.back() == '{') {
                // A member: its key and colon, then its value on the next turn.
                const int k = whitespace();
                if (k < 0) return peek_error("EOF while parsing an object");
                if (k != '"') return peek_error("key must be a string");
                ++i_;
                if (!skip_string()) return false;
                const int col = whitespace();
                if (col < 0) return peek_error("EOF while parsing an object");
                if (col != ':') return peek_error("expected `:`");
                ++i_;
            }
        }
    }

    const unsigned char* s_;
    std::size_t n_;
    std::size_t i_ = 0;
    std::size_t number_start_ = 0;  // first byte (the minus sign included) of the number being read
    int depth_ = 0;
    std::vector<Segment> path_;

    std::size_t error_at_ = 0;
    std::string error_message_;
    bool error_data_ = false;
    std::string error_path_;
};

}  // namespace

std::expected<void, JsonRejection> read_json_body(std::string_view body, Message& out) {
    out.Clear();
    Reader reader(body);
    if (reader.message(out, detail::plan_for(out)) && reader.end()) return {};
    out.Clear();
    return std::unexpected(reader.rejection());
}

std::expected<void, JsonRejection> read_json_request(std::optional<std::string_view> content_type,
                                                     std::string_view body, Message& out) {
    if (!content_type || !is_json_content_type(*content_type)) return std::unexpected(json_unsupported_content_type());
    if (body.size() > kJsonBodyLimit) return std::unexpected(json_body_too_large());
    return read_json_body(body, out);
}

}  // namespace zuv::proto
