#pragma once
// Texts shown as debug literals, the form error and log texts use for a string value.

#include <string>
#include <string_view>

namespace zuv::proto {

// `text` as a double-quoted literal that never breaks its line: quote and backslash escaped,
// \t \r \n \0 for those controls, \u{hex} for characters that do not print (controls, format
// characters, separators other than the blank, private use, unassigned) and for combining marks;
// everything else (single quotes, printable non-ASCII) unchanged. Bytes that are not valid UTF-8
// show as U+FFFD, one per maximal invalid subsequence.
std::string debug_quoted(std::string_view text);
void append_debug_quoted(std::string& out, std::string_view text);

// Whether a code point is shown as \u{hex} in such a literal.
bool shown_escaped(char32_t c);

}  // namespace zuv::proto
