#include "config/toml_reader.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <optional>
#include <sstream>
#include <vector>

namespace zuv::config {

namespace {

// The key under which a date or time value keeps its text. No configuration field has this name.
constexpr std::string_view datetime_key = "$datetime";

template <typename T>
Value file_value(T&& data) {
    return Value(std::forward<T>(data), Origin::file);
}

Value convert(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::table: {
            Value::Dict dict;
            for (const auto& [key, child] : *node.as_table()) dict.emplace(std::string(key.str()), convert(child));
            return file_value(std::move(dict));
        }
        case toml::node_type::array: {
            Value::List list;
            for (const auto& child : *node.as_array()) list.push_back(convert(child));
            return file_value(std::move(list));
        }
        case toml::node_type::string: return file_value(std::string(node.as_string()->get()));
        case toml::node_type::integer: return file_value(static_cast<std::int64_t>(node.as_integer()->get()));
        case toml::node_type::floating_point: return file_value(node.as_floating_point()->get());
        case toml::node_type::boolean: return file_value(node.as_boolean()->get());
        default: {
            std::ostringstream text;
            node.visit([&](const auto& v) { text << v; });
            Value::Dict dict;
            dict.emplace(std::string(datetime_key), file_value(text.str()));
            return file_value(std::move(dict));
        }
    }
}

std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

std::string_view line_at(std::string_view text, std::size_t line) {
    std::size_t start = 0;
    for (std::size_t i = 1; i < line; ++i) {
        const auto nl = text.find('\n', start);
        if (nl == std::string_view::npos) return {};
        start = nl + 1;
    }
    auto end = text.find('\n', start);
    auto l = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    return l;
}

std::size_t line_offset(std::string_view text, std::size_t line) {
    std::size_t start = 0;
    for (std::size_t i = 1; i < line; ++i) {
        const auto nl = text.find('\n', start);
        if (nl == std::string_view::npos) return text.size();
        start = nl + 1;
    }
    return start;
}

struct Report {
    std::size_t line;
    std::size_t column;  // 1-based, in characters
    std::size_t span;    // carets
    std::string message;
};

std::string render(std::string_view text, const Report& r) {
    const auto number = std::to_string(r.line);
    const std::string gutter(number.size() + 1, ' ');
    return fmt::format("TOML parse error at line {}, column {}\n{}|\n{} | {}\n{}| {}{}\n{}\n", r.line, r.column, gutter,
                       number, line_at(text, r.line), gutter, std::string(r.column > 0 ? r.column - 1 : 0, ' '),
                       std::string(std::max<std::size_t>(r.span, 1), '^'), r.message);
}

std::optional<toml::table> try_parse(std::string_view text) {
    try {
        return toml::parse(text);
    } catch (const toml::parse_error&) {
        return std::nullopt;
    }
}

// Position of `target` in `s` outside quoted keys, or npos.
std::size_t find_unquoted(std::string_view s, char target) {
    char quote = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (quote != 0) {
            if (quote == '"' && c == '\\') ++i;
            else if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == target) {
            return i;
        }
    }
    return std::string_view::npos;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The segments of a (possibly dotted and quoted) key as written, decoded by the parser itself.
std::optional<std::vector<std::string>> key_segments(std::string_view raw) {
    auto doc = try_parse(std::string(raw) + " = 0");
    if (!doc) return std::nullopt;
    std::vector<std::string> segments;
    const toml::table* t = &*doc;
    while (t != nullptr && t->size() == 1) {
        const toml::table* next = nullptr;
        for (auto&& [key, child] : *t) {
            segments.emplace_back(key.str());
            next = child.as_table();
        }
        t = next;
    }
    return segments;
}

// A table header line: the raw key between its brackets.
std::optional<std::string_view> header_key(std::string_view line) {
    line = trim(line);
    if (!line.starts_with('[')) return std::nullopt;
    line.remove_prefix(line.starts_with("[[") ? 2 : 1);
    const auto close = find_unquoted(line, ']');
    if (close == std::string_view::npos) return std::nullopt;
    return trim(line.substr(0, close));
}

const toml::table* descend(const toml::node* node) {
    if (node == nullptr) return nullptr;
    if (auto t = node->as_table()) return t;
    if (auto a = node->as_array(); a && !a->empty()) return a->back().as_table();  // the latest [[table]]
    return nullptr;
}

// The path of the table that a key-value line at `line` belongs to: its nearest header that
// stands at the top level of the document.
std::vector<std::string> enclosing_table(std::string_view text, std::size_t line) {
    for (std::size_t k = line - 1; k >= 1; --k) {
        auto key = header_key(line_at(text, k));
        if (!key || !try_parse(text.substr(0, line_offset(text, k)))) continue;
        return key_segments(*key).value_or(std::vector<std::string>{});
    }
    return {};
}

std::string join(const std::vector<std::string>& parts, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) out += '.';
        out += parts[i];
    }
    return out;
}

// The parser reports a key defined twice as a redefinition; find which key, in which table,
// from the document read up to the offending line.
std::optional<Report> duplicate_key(std::string_view text, std::size_t line) {
    const auto before = try_parse(text.substr(0, line_offset(text, line)));
    if (!before) return std::nullopt;
    const auto current = line_at(text, line);
    const auto body = trim(current);
    const auto column = char_count(current.substr(0, static_cast<std::size_t>(body.data() - current.data()))) + 1;

    std::vector<std::string> table_path;
    std::vector<std::string> segments;
    std::size_t span = 0;
    if (auto key = header_key(current)) {
        auto s = key_segments(*key);
        if (!s) return std::nullopt;
        segments = std::move(*s);
        span = char_count(body.substr(0, static_cast<std::size_t>(key->data() + key->size() - body.data()))) +
               (body.starts_with("[[") ? 2 : 1);
    } else {
        const auto eq = find_unquoted(body, '=');
        if (eq == std::string_view::npos) return std::nullopt;
        const auto raw = trim(body.substr(0, eq));
        auto s = key_segments(raw);
        if (!s) return std::nullopt;
        segments = std::move(*s);
        table_path = enclosing_table(text, line);
        span = char_count(raw);
    }
    if (segments.empty()) return std::nullopt;

    const toml::table* t = &*before;
    for (const auto& seg : table_path) {
        t = descend(t->get(seg));
        if (t == nullptr) return std::nullopt;
    }
    std::vector<std::string> path = table_path;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const auto* node = t->get(segments[i]);
        if (node == nullptr) return std::nullopt;
        const auto* next = descend(node);
        if (i + 1 == segments.size() || next == nullptr) {
            auto message = path.empty()
                               ? fmt::format("duplicate key `{}` in document root", segments[i])
                               : fmt::format("duplicate key `{}` in table `{}`", segments[i], join(path, path.size()));
            return Report{line, column, span, std::move(message)};
        }
        path.push_back(segments[i]);
        t = next;
    }
    return std::nullopt;
}

// Byte offset of the 1-based character column `column` in `line`.
std::size_t byte_offset(std::string_view line, std::size_t column) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80 && ++chars == column) return i;
    }
    return line.size();
}

// A key defined twice inside an inline table: the parser stops at the second value; the key is
// the one before its "=", and the tables it sits in are the "key = {" openings before it.
std::optional<Report> inline_duplicate_key(std::string_view text, std::size_t line, std::size_t column) {
    const auto current = line_at(text, line);
    const auto before = current.substr(0, byte_offset(current, column));
    std::vector<std::string> path = enclosing_table(text, line);
    std::size_t key_start = 0;  // where the key of the latest "key =" begins
    for (std::size_t i = 0; i < before.size(); ++i) {
        const char c = before[i];
        if (c == '"' || c == '\'') {  // skip the quoted text
            for (++i; i < before.size() && before[i] != c; ++i) {
                if (c == '"' && before[i] == '\\') ++i;
            }
        } else if (c == '{') {
            const auto eq = before.rfind('=', i);
            if (eq == std::string_view::npos || eq < key_start) return std::nullopt;
            auto keys = key_segments(trim(before.substr(key_start, eq - key_start)));
            if (!keys) return std::nullopt;
            path.insert(path.end(), keys->begin(), keys->end());
            key_start = i + 1;
        } else if (c == ',') {
            key_start = i + 1;
        } else if (c == '[' || c == '}') {
            return std::nullopt;  // arrays and closed tables on the way: not worth guessing
        }
    }
    const auto eq = before.rfind('=');
    if (eq == std::string_view::npos || eq < key_start) return std::nullopt;
    const auto raw = trim(before.substr(key_start, eq - key_start));
    auto segments = key_segments(raw);
    if (!segments || segments->empty()) return std::nullopt;
    path.insert(path.end(), segments->begin(), segments->end() - 1);
    auto message = path.empty() ? fmt::format("duplicate key `{}` in document root", segments->back())
                                : fmt::format("duplicate key `{}` in table `{}`", segments->back(), join(path, path.size()));
    const auto raw_at = static_cast<std::size_t>(raw.data() - current.data());
    return Report{line, char_count(current.substr(0, raw_at)) + 1, char_count(raw), std::move(message)};
}

}  // namespace

std::expected<Value, std::string> parse_toml(std::string_view text) {
    try {
        const auto doc = toml::parse(text);
        return convert(doc);
    } catch (const toml::parse_error& e) {
        const auto line = static_cast<std::size_t>(e.source().begin.line);
        const auto description = e.description();
        if (description.find("cannot redefine") != std::string_view::npos && line >= 1) {
            if (auto report = duplicate_key(text, line)) return std::unexpected(render(text, *report));
            const auto column = static_cast<std::size_t>(e.source().begin.column);
            if (auto report = inline_duplicate_key(text, line, column))
                return std::unexpected(render(text, *report));
        }
        return std::unexpected(
            render(text, Report{line, static_cast<std::size_t>(e.source().begin.column), 1, std::string(description)}));
    }
}

}  // namespace zuv::config
