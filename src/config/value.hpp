#pragma once
// The value tree the layered loader works on: the built-in defaults are written into it, the
// TOML file is read into it, the two are merged, and the configuration is read back out of it.

#include <concepts>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zuv::config {

// Which layer a value came from; error texts name the layer of the failing value.
enum class Origin : std::uint8_t { defaults, file };

class Value {
public:
    struct Empty {};  // an absent sub-message
    using Dict = std::map<std::string, Value, std::less<>>;  // byte-wise key order
    using List = std::vector<Value>;
    using Data = std::variant<Empty, std::string, bool, std::int32_t, std::uint32_t, std::int64_t, float, double,
                              Dict, List>;

    Value() = default;
    template <typename T>
        requires std::constructible_from<Data, T&&>
    Value(T&& data, Origin origin) : data_(std::forward<T>(data)), origin_(origin) {}

    [[nodiscard]] const Data& data() const { return data_; }
    [[nodiscard]] Data& data() { return data_; }
    [[nodiscard]] Origin origin() const { return origin_; }

    template <typename T>
    [[nodiscard]] const T* get() const { return std::get_if<T>(&data_); }
    template <typename T>
    [[nodiscard]] T* get() { return std::get_if<T>(&data_); }

private:
    Data data_;
    Origin origin_ = Origin::defaults;
};

// Lays `upper` over `lower`: two dictionaries merge key by key at every depth; any other pair
// takes the upper value whole (a list replaces a list, a scalar replaces a dictionary).
void merge_into(Value& lower, Value&& upper);

// How a value is named in a mapping error: "string \"x\"", "bool true", "signed int `5`",
// "float `1.5`", "map", "sequence".
std::string describe(const Value& value);

// The shortest decimal that reads back to the same number, without exponent, and without a
// fractional part for whole numbers ("5760", "0.1", "-3", "inf", "NaN").
std::string float_display(double value);
std::string float_display(float value);

}  // namespace zuv::config
