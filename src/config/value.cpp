#include "config/value.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <system_error>

namespace zuv::config {

void merge_into(Value& lower, Value&& upper) {
    auto* lower_dict = lower.get<Value::Dict>();
    auto* upper_dict = upper.get<Value::Dict>();
    if (lower_dict == nullptr || upper_dict == nullptr) {
        lower = std::move(upper);
        return;
    }
    for (auto& [key, value] : *upper_dict) {
        auto it = lower_dict->find(key);
        if (it == lower_dict->end()) {
            lower_dict->emplace(key, std::move(value));
        } else {
            merge_into(it->second, std::move(value));
        }
    }
}

namespace {

template <typename F>
std::string shortest_fixed(F value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // Fixed notation without a precision is the shortest text that reads back exactly.
    char buffer[400];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    if (ec != std::errc{}) return fmt::format("{}", value);
    return std::string(buffer, end);
}

}  // namespace

std::string float_display(double value) { return shortest_fixed(value); }
std::string float_display(float value) { return shortest_fixed(value); }

std::string debug_quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\0': out += "\\0"; continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
            // U+0080..U+009F, the C1 controls, are two bytes in UTF-8 starting with 0xC2.
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    out.push_back('"');
    return out;
}

std::string describe(const Value& value) {
    struct Visitor {
        std::string operator()(const Value::Empty&) const { return "unit value"; }
        std::string operator()(const std::string& s) const { return "string " + debug_quoted(s); }
        std::string operator()(bool b) const { return b ? "bool true" : "bool false"; }
        std::string operator()(std::int32_t v) const { return fmt::format("signed int `{}`", v); }
        std::string operator()(std::uint32_t v) const { return fmt::format("unsigned int `{}`", v); }
        std::string operator()(std::int64_t v) const { return fmt::format("signed int `{}`", v); }
        std::string operator()(float v) const { return fmt::format("float `{}`", float_display(v)); }
        std::string operator()(double v) const { return fmt::format("float `{}`", float_display(v)); }
        std::string operator()(const Value::Dict&) const { return "map"; }
        std::string operator()(const Value::List&) const { return "sequence"; }
    };
    return std::visit(Visitor{}, value.data());
}

}  // namespace zuv::config
