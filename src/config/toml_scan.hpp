#pragma once
// One linear pass over TOML text that sees its structure without building values: every key and
// table header with its decoded segments and place, the nesting of keys, and which tables and
// keys are defined by a given line. The TOML reader uses it before the parser, to refuse keys
// nested deeper than any setting (the parser and the value tree recurse once per level), and
// after a parse error, to name a duplicate key and its table. Text the scan does not understand
// is skipped to the next line; the parser is the judge of syntax.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zuv::config::toml_scan {

struct Segment {
    std::string name;     // decoded
    std::size_t offset;   // byte offset of its first character (a quote for quoted segments)
};

struct Key {
    std::vector<Segment> segments;
    std::size_t begin = 0;  // byte offsets of the key as written
    std::size_t end = 0;
};

// A key whose segments reach deeper than allowed: the offset of its first segment beyond.
struct TooDeep {
    std::size_t offset;
};

// What the statements read so far define: a tree of keys, each a value, a table or an array of
// tables (whose latest element is where later keys under it go).
class Definitions {
public:
    using Id = std::size_t;
    static constexpr Id root = 0;
    enum class Kind { value, table, array_of_tables };

    std::optional<Id> find(Id parent, std::string_view name) const;
    Kind kind(Id id) const { return nodes_[id].kind; }
    // The table that keys under `id` go to: the latest element of an array of tables, else `id`.
    Id enter(Id id);
    // Defines `name` under `parent` unless it exists; returns it either way.
    Id define(Id parent, std::string_view name, Kind kind);
    // Adds an element to the array of tables `id` (defined as one if it is new).
    void add_element(Id id);

private:
    struct Node {
        Kind kind;
        std::size_t elements = 0;
    };
    std::optional<Id> lookup(Id parent, char tag, std::string_view name) const;
    Id insert(Id parent, char tag, std::string_view name, Kind kind);

    std::vector<Node> nodes_{Node{Kind::table}};
    // Parent id, a tag ('k' key, 'e' element) and the name: linear in the keys' own sizes.
    std::unordered_map<std::string, Id> children_;
};

struct Statement {
    enum class Kind { table, array_table, key_value };
    Kind kind = Kind::key_value;
    std::size_t begin = 0;  // byte offset of its first character ('[' of a header)
    Key key;
    // For a key-value: the table it belongs to (that of the latest header), by name and by id.
    std::vector<std::string> table;
    Definitions::Id table_id = Definitions::root;
};

struct Result {
    std::optional<TooDeep> too_deep;
    Definitions definitions;           // of the statements before the stop line
    std::optional<Statement> at_stop;  // the statement that starts on the stop line
};

// Scans up to (not including) the statements that start on `stop_line` (1-based; 0: the whole
// text). `max_depth` bounds the absolute nesting of keys: header segments plus the segments of
// the keys under it, inline tables included.
Result scan(std::string_view text, std::size_t max_depth, std::size_t stop_line = 0);

// The segments of a key written alone (e.g. the part of a line before '='); nullopt when it is not
// one key.
std::optional<std::vector<std::string>> key_segments(std::string_view raw);

// 1-based line numbers and columns (in characters) of byte offsets, without rescanning.
class Lines {
public:
    explicit Lines(std::string_view text);
    std::size_t line_of(std::size_t offset) const;
    std::size_t column_of(std::size_t offset) const;
    // The text of a line, without its line break; empty past the end.
    std::string_view line(std::size_t number) const;
    std::size_t start(std::size_t number) const;

private:
    std::string_view text_;
    std::vector<std::size_t> starts_;
};

}  // namespace zuv::config::toml_scan
