/*
 * Parses TOML text into the configuration value tree, every node tagged with the file origin, and
 * turns failures into caret-marked reports. parse_toml first scans for keys nested deeper than
 * max_depth, then lets toml++ parse and converts the resulting nodes. A date or time becomes a
 * one-entry dictionary keyed "$datetime" holding its text. When the parser reports a redefinition,
 * duplicate_key and then inline_duplicate_key rescan the text to name the repeated key and its
 * table. If both give up, the parser's own message and position are shown.
 */
#include "config/toml_reader.hpp"

#include "config/toml_scan.hpp"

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

// Recursive: tables become dictionaries, arrays lists, integers int64 and floats double, each node
// carrying the file origin.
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
        // Dates, times and date-times reach this branch; their text comes from toml++'s stream
        // output.
        default: {
            std::ostringstream text;
            node.visit([&](const auto& v) { text << v; });
            Value::Dict dict;
            dict.emplace(std::string(datetime_key), file_value(text.str()));
            return file_value(std::move(dict));
        }
    }
}

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), i.e. characters: "é" is two
// bytes and counts 1.
std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

struct Report {
    std::size_t line;
    std::size_t column;  // 1-based, in characters
    std::size_t span;    // carets
    std::string message;
};

std::string render(const toml_scan::Lines& lines, const Report& r) {
    const auto number = std::to_string(r.line);
    const std::string gutter(number.size() + 1, ' ');
    return fmt::format("TOML parse error at line {}, column {}\n{}|\n{} | {}\n{}| {}{}\n{}\n", r.line, r.column, gutter,
                       number, lines.line(r.line), gutter, std::string(r.column > 0 ? r.column - 1 : 0, ' '),
                       std::string(std::max<std::size_t>(r.span, 1), '^'), r.message);
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += '.';
        out += parts[i];
    }
    return out;
}

std::string duplicate_text(const std::string& key, const std::vector<std::string>& table) {
    return table.empty() ? fmt::format("duplicate key `{}` in document root", key)
                         : fmt::format("duplicate key `{}` in table `{}`", key, join(table));
}

// The parser reports a key defined twice as a redefinition; find which key, in which table, from
// what the statements before the offending line define.
std::optional<Report> duplicate_key(std::string_view text, const toml_scan::Lines& lines, std::size_t line,
                                    std::size_t max_depth) {
    // The scan stops at the offending line; at_stop is the statement found there and definitions
    // hold what came before it.
    auto scanned = toml_scan::scan(text, max_depth, line);
    if (!scanned.at_stop) return std::nullopt;
    const auto& statement = *scanned.at_stop;
    auto& defs = scanned.definitions;
    const auto& segments = statement.key.segments;
    if (segments.empty()) return std::nullopt;

    const bool header = statement.kind != toml_scan::Statement::Kind::key_value;
    const std::size_t column = lines.column_of(statement.begin);
    // For a header the span runs from the opening bracket through the key, plus one closing
    // bracket for [table] or two for [[array]].
    const std::size_t span = header ? char_count(text.substr(statement.begin, statement.key.end - statement.begin)) +
                                          (statement.kind == toml_scan::Statement::Kind::array_table ? 2 : 1)
                                    : char_count(text.substr(statement.key.begin, statement.key.end - statement.key.begin));
    // Header keys resolve from the root, and a key = value line resolves from the table it sits
    // in.
    std::vector<std::string> path = header ? std::vector<std::string>{} : statement.table;
    auto table = header ? toml_scan::Definitions::root : statement.table_id;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const auto node = defs.find(table, segments[i].name);
        if (!node) return std::nullopt;
        // The report is made when the full key is already defined, or when an earlier segment
        // names a plain value that cannot hold sub-keys.
        if (i + 1 == segments.size() || defs.kind(*node) == toml_scan::Definitions::Kind::value) {
            return Report{line, column, span, duplicate_text(segments[i].name, path)};
        }
        path.push_back(segments[i].name);
        table = defs.enter(*node);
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
std::optional<Report> inline_duplicate_key(std::string_view text, const toml_scan::Lines& lines, std::size_t line,
                                           std::size_t column, std::size_t max_depth) {
    const auto current = lines.line(line);
    const auto before = current.substr(0, byte_offset(current, column));
    const auto scanned = toml_scan::scan(text, max_depth, line);
    if (!scanned.at_stop || scanned.at_stop->kind != toml_scan::Statement::Kind::key_value) return std::nullopt;
    std::vector<std::string> path = scanned.at_stop->table;
    std::size_t key_start = 0;  // where the key of the latest "key =" begins
    for (std::size_t i = 0; i < before.size(); ++i) {
        const char c = before[i];
        // Quoted text is skipped so that braces, commas or "=" inside strings are not read as
        // structure; a backslash escape is skipped only in double quotes.
        if (c == '"' || c == '\'') {  // skip the quoted text
            for (++i; i < before.size() && before[i] != c; ++i) {
                if (c == '"' && before[i] == '\\') ++i;
            }
        } else if (c == '{') {
            const auto eq = before.rfind('=', i);
            if (eq == std::string_view::npos || eq < key_start) return std::nullopt;
            auto keys = toml_scan::key_segments(trim(before.substr(key_start, eq - key_start)));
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
    auto segments = toml_scan::key_segments(raw);
    if (!segments || segments->empty()) return std::nullopt;
    // All segments but the last extend the table path; the last is the repeated key.
    path.insert(path.end(), segments->begin(), segments->end() - 1);
    const auto raw_at = static_cast<std::size_t>(raw.data() - current.data());
    // The column is one past the number of characters before the key, and the span is the key's
    // length in characters.
    return Report{line, char_count(current.substr(0, raw_at)) + 1, char_count(raw), duplicate_text(segments->back(), path)};
}

}  // namespace

std::expected<Value, std::string> parse_toml(std::string_view text, std::size_t max_depth) {
    const toml_scan::Lines lines(text);
    // Before the parser: it, and the conversion after it, go one level deeper per key segment.
    if (const auto deep = toml_scan::scan(text, max_depth).too_deep) {
        // The report points at the offending key's offset with a single caret.
        return std::unexpected(render(lines, Report{lines.line_of(deep->offset), lines.column_of(deep->offset), 1,
                                                    fmt::format("key nested deeper than {} levels", max_depth)}));
    }
    try {
        const auto doc = toml::parse(text);
        return convert(doc);
    } catch (const toml::parse_error& e) {
        const auto line = static_cast<std::size_t>(e.source().begin.line);
        const auto description = e.description();
        if (description.find("cannot redefine") != std::string_view::npos && line >= 1) {
            if (auto report = duplicate_key(text, lines, line, max_depth)) return std::unexpected(render(lines, *report));
            const auto column = static_cast<std::size_t>(e.source().begin.column);
            if (auto report = inline_duplicate_key(text, lines, line, column, max_depth))
                return std::unexpected(render(lines, *report));
        }
        return std::unexpected(
            render(lines, Report{line, static_cast<std::size_t>(e.source().begin.column), 1, std::string(description)}));
    }
}

}  // namespace zuv::config
