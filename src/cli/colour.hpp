#pragma once
// The tool's own colours and styles. Its output is always coloured, whatever standard output is:
// the escape sequences are part of what `config list` and `config info` print.

#include <cstdint>
#include <string>
#include <string_view>

namespace zuv::cli {

enum class Colour : std::uint8_t { cyan, green, magenta, red, bold_red, bold_green, bold_cyan, dim };

// Appends the style's opening sequence, `text` unchanged, then its closing sequence. Both
// sequences are written even for an empty text. A colour is closed with ESC[39m, never with a full
// reset; bold and dim are closed with ESC[0m after that.
void colour(std::string& out, Colour style, std::string_view text);

}  // namespace zuv::cli
