#pragma once
// The 32-bit word that describes one LED of the strip. Reading takes each field from its bits;
// writing masks each field to its width first, so an oversized value loses its high bits and
// never spills into a neighbour.

#include <array>
#include <cstdint>

#include "msp.pb.h"

namespace zuv::msp::payload {

struct LedWordField {
    unsigned shift;
    std::uint32_t mask;
    std::uint32_t (LedStrip::*get)() const;
    void (LedStrip::*set)(std::uint32_t);
};

inline constexpr std::array<LedWordField, 7> kLedWord{{
    {0, 0xF, &LedStrip::y, &LedStrip::set_y},
    {4, 0xF, &LedStrip::x, &LedStrip::set_x},
    {8, 0xF, &LedStrip::function, &LedStrip::set_function},
    {12, 0x3F, &LedStrip::overlay, &LedStrip::set_overlay},
    {18, 0xF, &LedStrip::color, &LedStrip::set_color},
    {22, 0x3F, &LedStrip::direction, &LedStrip::set_direction},
    {28, 0xF, &LedStrip::params, &LedStrip::set_params},
}};

inline void read_led_word(std::uint32_t word, LedStrip& led) {
    for (const auto& f : kLedWord) (led.*f.set)((word >> f.shift) & f.mask);
}

inline std::uint32_t led_word(const LedStrip& led) {
    std::uint32_t word = 0;
    for (const auto& f : kLedWord) word |= ((led.*f.get)() & f.mask) << f.shift;
    return word;
}

}  // namespace zuv::msp::payload
