#pragma once
// Configuration values as JSON values, for showing built-in defaults: every message becomes an
// object keyed by field name (members in byte order), an absent sub-message null, a 32-bit float
// its exact 64-bit widening (null when not finite).

#include <google/protobuf/message.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zuv::config {

class JsonValue {
public:
    using Array = std::vector<JsonValue>;
    using Object = std::map<std::string, JsonValue, std::less<>>;
    using Data = std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object>;

    JsonValue() = default;
    template <typename T>
        requires std::constructible_from<Data, T&&>
    JsonValue(T&& data) : data_(std::forward<T>(data)) {}  // NOLINT: a JSON value is its data

    [[nodiscard]] const Data& data() const { return data_; }
    template <typename T>
    [[nodiscard]] const T* get() const { return std::get_if<T>(&data_); }

    // The member `key` of an object, or null when this is no object or has no such member.
    [[nodiscard]] const JsonValue* member(std::string_view key) const;

    // Compact text: no blanks, members in key order, numbers as the gateway writes them (the
    // shortest form, ".0" kept on whole floats).
    [[nodiscard]] std::string text() const;

    friend bool operator==(const JsonValue&, const JsonValue&) = default;

private:
    Data data_;
};

JsonValue to_json_value(const google::protobuf::Message& message);

}  // namespace zuv::config
