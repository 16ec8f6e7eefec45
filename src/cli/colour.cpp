/*
 * Turns a Colour into its pair of terminal sequences and wraps a text in them, appending the
 * result to the caller's string.
 */
#include "cli/colour.hpp"

#include <array>

namespace zuv::cli {
namespace {

struct Sequences {
    std::string_view open;
    std::string_view close;
};

// Indexed by Colour.
constexpr std::array<Sequences, 8> sequences{{
    {"\x1b[36m", "\x1b[39m"},
    {"\x1b[32m", "\x1b[39m"},
    {"\x1b[35m", "\x1b[39m"},
    {"\x1b[31m", "\x1b[39m"},
    {"\x1b[1m\x1b[31m", "\x1b[39m\x1b[0m"},
    {"\x1b[1m\x1b[32m", "\x1b[39m\x1b[0m"},
    {"\x1b[1m\x1b[36m", "\x1b[39m\x1b[0m"},
    {"\x1b[2m", "\x1b[0m"},
}};

}  // namespace

void colour(std::string& out, Colour style, std::string_view text) {
    // The cast indexes the table directly, so the order of Colour's enumerators and the order of
    // these rows must stay the same.
    const auto& s = sequences[static_cast<std::size_t>(style)];
    out += s.open;
    out += text;
    out += s.close;
}

}  // namespace zuv::cli
