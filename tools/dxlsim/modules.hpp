#pragma once
// The kinds of add-on module the emulated bus can hold: for each, its name on the command line,
// its model number, the DxlService methods it answers and the readings its registers start with.
// The addresses come from the service's own register map (dxl/methods.hpp), so the emulator and
// the service cannot drift apart.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace zuv::dxlsim {

using Bytes = std::vector<std::uint8_t>;

// Every module's control table: 0-1 model number, 2 firmware version, 3 id, 4 baud rate code,
// 5 return delay in units of 2 us; the module's own registers from 24 on.
namespace reg {
inline constexpr std::uint8_t model = 0;
inline constexpr std::uint8_t firmware = 2;
inline constexpr std::uint8_t id = 3;
inline constexpr std::uint8_t baud = 4;
inline constexpr std::uint8_t return_delay = 5;
inline constexpr std::uint8_t first_writable = 3;
inline constexpr std::size_t file_size = 50;
}  // namespace reg

struct Initial {
    std::uint8_t address;
    Bytes bytes;
};

struct ModuleKind {
    std::string_view name;
    std::uint16_t model;
    std::vector<std::string_view> methods;  // DxlService methods this module answers
    std::vector<Initial> initial;           // its readings at power-on
};

const std::vector<ModuleKind>& module_kinds();
const ModuleKind* find_kind(std::string_view name);

// The register file of a freshly powered module of `kind` at `id`, with `return_delay` (2 us units).
Bytes power_on(const ModuleKind& kind, std::uint8_t id, std::uint8_t return_delay);

// What a write does beyond storing its bytes: an encoder reset clears the count, a driver's goal
// speed becomes its preset speed.
void after_write(const ModuleKind& kind, Bytes& registers, std::uint8_t address, std::size_t count);

}  // namespace zuv::dxlsim
