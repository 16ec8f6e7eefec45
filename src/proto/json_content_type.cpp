// The Content-Type rule of JSON request bodies: the header value must be visible ASCII and parse
// as a media type (type "/" subtype, then ";" parameters) whose type is application and whose
// subtype is json or carries the suffix "+json". The grammar is the strict one of the HTTP
// framework the clients were written against: no blanks around the "/" or before a ";".

#include <cstddef>
#include <string_view>

#include "proto/json.hpp"

namespace zuv::proto {
namespace {

bool is_token(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Parameters after the first ";" (at `semicolon`): name=value or name="quoted", separated by
// ";", blanks allowed before a name and after a quoted value.
bool parameters_valid(std::string_view s, std::size_t semicolon) {
    std::size_t i = semicolon + 1;
    std::size_t start = i;
    while (start < s.size()) {
        // name
        for (;;) {
            if (i == s.size()) return false;  // no "="
            const auto c = static_cast<unsigned char>(s[i]);
            if (c == ' ' && i == start) {
                start = ++i;
                goto next_parameter;
            }
            if (is_token(c)) {
                ++i;
                continue;
            }
            if (c == '=' && i > start) {
                start = ++i;
                break;
            }
            return false;
        }
        // value
        {
            bool quoted = false;
            for (;;) {
                if (quoted) {
                    if (i == s.size()) return false;  // no closing quote
                    const auto c = static_cast<unsigned char>(s[i]);
                    if (c == '"' && i > start) {
                        ++i;
                        break;
                    }
                    if (c > 31 && c != 127) {
                        ++i;
                        continue;
                    }
                    return false;
                }
                if (i == s.size()) {
                    start = i;
                    break;
                }
                const auto c = static_cast<unsigned char>(s[i]);
                if (c == '"' && i == start) {
                    quoted = true;
                    start = ++i;
                    continue;
                }
                if (is_token(c)) {
                    ++i;
                    continue;
                }
                if (c == ';' && i > start) {
                    start = ++i;
                    break;
                }
                return false;
            }
            if (quoted) {
                for (;;) {
                    if (i == s.size()) {
                        start = i;
                        break;
                    }
                    if (s[i] == ';') {
                        start = ++i;
                        break;
                    }
                    if (s[i] != ' ') return false;
                    ++i;
                }
            }
        }
    next_parameter:;
    }
    return true;
}

}  // namespace

bool is_json_content_type(std::string_view s) {
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (!(c == '\t' || (c >= 0x20 && c < 0x7F))) return false;
    }
    // type "/"
    std::size_t i = 0;
    while (i < s.size() && is_token(static_cast<unsigned char>(s[i]))) ++i;
    if (i == 0 || i == s.size() || s[i] != '/') return false;
    const std::string_view type = s.substr(0, i);
    const std::size_t sub_start = ++i;
    // subtype, with its suffix after the last "+"
    std::size_t plus = std::string_view::npos;
    std::size_t end = s.size();
    for (; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '+' && i > sub_start) {
            plus = i;
        } else if (c == ';' && i > sub_start) {
            end = i;
            break;
        } else if (!is_token(c)) {
            return false;
        }
    }
    if (end != s.size() && !parameters_valid(s, end)) return false;
    // The whole subtype is json, or what follows its last "+" is: "json+x" names no JSON.
    const std::string_view subtype = s.substr(sub_start, end - sub_start);
    const bool json_suffix = plus != std::string_view::npos && equals_ignore_case(s.substr(plus + 1, end - plus - 1), "json");
    return equals_ignore_case(type, "application") && (equals_ignore_case(subtype, "json") || json_suffix);
}

JsonRejection json_unsupported_content_type() {
    return {415, "Expected request with `Content-Type: application/json`"};
}

JsonRejection json_body_too_large() { return {413, "Failed to buffer the request body: length limit exceeded"}; }

JsonRejection json_unreadable_body(std::string_view cause) {
    return {400, "Failed to buffer the request body: " + std::string(cause)};
}

}  // namespace zuv::proto
