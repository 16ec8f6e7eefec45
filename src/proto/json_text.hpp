#pragma once
// Text helpers of the JSON forms.

#include <string>
#include <string_view>

namespace zuv::proto::detail {

// A finite double in the shortest form that reads back as the same value, ".0" on integral
// values and exponent form outside 1e-5..1e16 (the form JSON replies and JSON reader texts use).
void append_shortest(std::string& out, double value);

// A UTF-8 text as a quoted, escaped literal the way reader texts show a string value:
// \" \\ \n \r \t \0, other non-printable characters as \u{hex}.
void append_debug_quoted(std::string& out, std::string_view text);

// Whether a code point is shown escaped in such a literal (not printable, or a combining mark).
bool shown_escaped(char32_t c);

}  // namespace zuv::proto::detail
