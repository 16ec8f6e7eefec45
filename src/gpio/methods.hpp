#pragma once
// GpioService's table: the pins it accepts and its two methods. The board knows a pin by its
// index; clients name it by its number as text, exactly.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "rpc/method.hpp"

namespace zuv::gpio {

struct PinRow {
    std::string_view name;
    std::uint8_t index;
};

inline constexpr std::array<PinRow, 3> kPinTable{{{"32", 0}, {"26", 1}, {"27", 2}}};

// The index of a pin named exactly as in the table, byte for byte.
constexpr std::optional<std::uint8_t> pin_index(std::string_view name) {
    for (const auto& row : kPinTable) {
        if (row.name == name) return row.index;
    }
    return std::nullopt;
}

inline constexpr std::string_view kSetPin = "/zuv.gpio.GpioService/SetPin";
inline constexpr std::string_view kGetPin = "/zuv.gpio.GpioService/GetPin";

class GpioGrpcService;
rpc::MethodTable method_table(std::shared_ptr<GpioGrpcService> service);

}  // namespace zuv::gpio
