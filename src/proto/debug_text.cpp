#include "proto/debug_text.hpp"

#include "proto/utf8.hpp"

#include <charconv>
#include <cstdint>

namespace zuv::proto {

void append_debug_quoted(std::string& out, std::string_view text) {
    out.push_back('"');
    while (!text.empty()) {
        // d.length is how many bytes this step consumed, whether the sequence was valid or not;
        // the loop advances by exactly that.
        const Utf8Char d = decode_utf8_char(text);
        const std::string_view raw = text.substr(0, d.length);
        text.remove_prefix(d.length);
        if (!d.code_point) {
            // The UTF-8 bytes of the replacement character, written once for the whole invalid run
            // that d.length covered.
            out.append("\xEF\xBF\xBD");  // U+FFFD
            continue;
        }
        switch (const char32_t c = *d.code_point) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\t': out.append("\\t"); break;
            case '\r': out.append("\\r"); break;
            case '\n': out.append("\\n"); break;
            case '\0': out.append("\\0"); break;
            default:
                if (shown_escaped(c)) {
                    char buf[8];
                    const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint32_t>(c), 16);
                    out.append("\\u{").append(buf, r.ptr).push_back('}');
                } else {
                    // The original bytes are copied rather than re-encoded from the code point.
                    out.append(raw);
                }
        }
    }
    out.push_back('"');
}

std::string debug_quoted(std::string_view text) {
    std::string out;
    // Reserves room for the common case, where every byte stays as it is plus two quotes. Escapes
    // make the text grow past this.
    out.reserve(text.size() + 2);
    append_debug_quoted(out, text);
    return out;
}

}  // namespace zuv::proto
