/*
 * Merges value-tree layers, writes floats as text and names values for error messages.
 * merge_into() recurses through dictionaries only, moving the upper layer's entries in; describe()
 * chooses a text per held type, formatting floats through float_display(), which uses
 * std::to_chars.
 */
#include "config/value.hpp"

#include "proto/debug_text.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <system_error>

namespace zuv::config {

void merge_into(Value& lower, Value&& upper) {
    auto* lower_dict = lower.get<Value::Dict>();
    auto* upper_dict = upper.get<Value::Dict>();
    // Unless both are dictionaries, the upper value replaces the lower whole, origin included.
    if (lower_dict == nullptr || upper_dict == nullptr) {
        lower = std::move(upper);
        return;
    }
    for (auto& [key, value] : *upper_dict) {
        auto it = lower_dict->find(key);
        if (it == lower_dict->end()) {
            // Keys only in upper are moved in; shared keys recurse, so {a: {y: 3}} laid over {a:
            // {x: 1, y: 2}} gives {a: {x: 1, y: 3}}.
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
    // If the conversion reports an error, the text falls back to fmt's default formatting.
    if (ec != std::errc{}) return fmt::format("{}", value);
    return std::string(buffer, end);
}

}  // namespace

std::string float_display(double value) { return shortest_fixed(value); }
std::string float_display(float value) { return shortest_fixed(value); }

std::string describe(const Value& value) {
    struct Visitor {
        std::string operator()(const Value::Empty&) const { return "unit value"; }
        std::string operator()(const std::string& s) const { return "string " + proto::debug_quoted(s); }
        std::string operator()(bool b) const { return b ? "bool true" : "bool false"; }
        std::string operator()(std::int32_t v) const { return fmt::format("signed int `{}`", v); }
        std::string operator()(std::uint32_t v) const { return fmt::format("unsigned int `{}`", v); }
        // 32- and 64-bit signed integers read alike, so the text shows sign and value but not
        // width.
        std::string operator()(std::int64_t v) const { return fmt::format("signed int `{}`", v); }
        std::string operator()(float v) const { return fmt::format("float `{}`", float_display(v)); }
        std::string operator()(double v) const { return fmt::format("float `{}`", float_display(v)); }
        std::string operator()(const Value::Dict&) const { return "map"; }
        std::string operator()(const Value::List&) const { return "sequence"; }
    };
    return std::visit(Visitor{}, value.data());
}

}  // namespace zuv::config
