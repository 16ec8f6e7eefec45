/*
 * Scans TOML text in one forward pass, statement by statement, recording which keys, tables and
 * arrays of tables get defined without building any values. A Scanner walks the text with one byte
 * offset: run() reads each statement through statement(), which sends key-values through
 * key_value() and value(), and records a header's segments in the Definitions tree, whose table
 * then receives later key-values. The first key beyond the depth limit is recorded in the Result
 * and ends the scan. Definitions finds children through a hash map keyed by parent id, tag and
 * name; Lines maps byte offsets to lines and columns by binary search over line starts.
 */
#include "config/toml_scan.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "proto/utf8.hpp"

namespace zuv::config::toml_scan {

namespace {

// Deeper arrays and inline tables than this are left to the parser, which refuses them earlier.
constexpr std::size_t max_value_nesting = 512;

// Characters allowed in an unquoted key segment; any other character ends the segment.
bool is_bare(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Holds one position p_ into the text; each reading method advances it past what it accepted and
// leaves it where it stopped on failure, so run() can resume with skip_line() from there.
class Scanner {
public:
    Scanner(std::string_view text, std::size_t max_depth, std::size_t stop_line, Result& out)
        : t_(text), lines_(text), max_depth_(max_depth), stop_line_(stop_line), out_(out) {}

    void run() {
        // A leading UTF-8 byte order mark is passed over so that the first key does not begin with
        // it.
        if (t_.starts_with("\xEF\xBB\xBF")) p_ = 3;
        // Ends at the end of text, at the stop line, or once within_depth() has recorded a
        // too-deep key; no later statement is scanned.
        while (!out_.too_deep) {
            skip_blank_lines();
            if (p_ >= t_.size()) return;
            if (stop_line_ != 0 && lines_.line_of(p_) >= stop_line_) {
                if (lines_.line_of(p_) == stop_line_) {
                    Statement s;
                    if (statement(s, false)) out_.at_stop = std::move(s);
                }
                return;
            }
            Statement s;
            // A statement that fails, or leaves more than blanks and a comment before its line
            // break, is dropped from the current position to the next line break; the parser
            // reports its syntax.
            if (!statement(s, true) || !end_of_line()) skip_line();
        }
    }

    // One key alone, the whole of the text.
    std::optional<std::vector<std::string>> lone_key() {
        Key key;
        skip_ws();
        if (!parse_key(key)) return std::nullopt;
        skip_ws();
        if (p_ != t_.size()) return std::nullopt;
        std::vector<std::string> names;
        for (auto& s : key.segments) names.push_back(std::move(s.name));
        return names;
    }

private:
    // Reads past the end as '\0', so lookahead like at(p_ + 2) needs no bounds check; '\0' equals
    // none of the delimiters compared against here.
    char at(std::size_t i) const { return i < t_.size() ? t_[i] : '\0'; }
    bool done() const { return p_ >= t_.size(); }

    void skip_ws() {
        while (!done() && (t_[p_] == ' ' || t_[p_] == '\t')) ++p_;
    }
    void skip_comment() {
        if (at(p_) != '#') return;
        const auto nl = t_.find('\n', p_);
        // Stops at the line break, not after it, so newline() or end_of_line() still sees it; a
        // comment on the last line runs to the end of text.
        p_ = nl == std::string_view::npos ? t_.size() : nl;
    }
    bool newline() {
        if (at(p_) == '\n') {
            ++p_;
            return true;
        }
        // A lone '\r' is not taken as a line break.
        if (at(p_) == '\r' && at(p_ + 1) == '\n') {
            p_ += 2;
            return true;
        }
        return false;
    }
    // Blanks, comments and line breaks: inside arrays, and between statements.
    void skip_blank_lines() {
        for (;;) {
            skip_ws();
            skip_comment();
            if (!newline()) return;
        }
    }
    void skip_line() {
        const auto nl = t_.find('\n', p_);
        // Moves just past the next '\n', or to the end of text when there is none.
        p_ = nl == std::string_view::npos ? t_.size() : nl + 1;
    }
    bool end_of_line() {
        skip_ws();
        skip_comment();
        // True only when nothing but blanks and a comment remains on the line.
        return done() || newline();
    }

    // A single-line basic string from its opening quote; decoded into `out` when given.
    bool basic_string(std::string* out) {
        ++p_;
        while (!done()) {
            const char c = t_[p_];
            if (c == '"') {
                ++p_;
                return true;
            }
            // A raw line break inside a single-line string makes it unterminated.
            if (c == '\n') return false;
            if (c != '\\') {
                if (out) *out += c;
                ++p_;
                continue;
            }
            const char e = at(p_ + 1);
            // The backslash and the escape letter are consumed together; without `out` the escape
            // is only passed over, since the caller needs just the string's extent.
            p_ += 2;
            if (!out) continue;
            switch (e) {
                case 'b': *out += '\b'; break;
                case 't': *out += '\t'; break;
                case 'n': *out += '\n'; break;
                case 'f': *out += '\f'; break;
                case 'r': *out += '\r'; break;
                case 'e': *out += '\x1B'; break;
                case '"': *out += '"'; break;
                case '\\': *out += '\\'; break;
                case 'x':
                case 'u':
                case 'U': {
                    const std::size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
                    std::uint32_t cp = 0;
                    for (std::size_t i = 0; i < digits; ++i, ++p_) {
                        const char h = at(p_);
                        const int v = h >= '0' && h <= '9'   ? h - '0'
                                      : h >= 'a' && h <= 'f' ? h - 'a' + 10
                                      : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                                             : -1;
                        if (v < 0) return false;
                        cp = cp * 16 + static_cast<std::uint32_t>(v);
                    }
                    // Eight digits can exceed the last Unicode code point, 0x10FFFF; such an
                    // escape fails the string.
                    if (cp > 0x10FFFF) return false;
                    proto::append_utf8(*out, cp);
                    break;
                }
                default: return false;
            }
        }
        return false;
    }
    bool literal_string(std::string* out) {
        // A literal string has no escapes: it runs to the next single quote, which must come
        // before any line break.
        const auto close = t_.find('\'', p_ + 1);
        const auto nl = t_.find('\n', p_ + 1);
        if (close == std::string_view::npos || close > nl) return false;
        if (out) out->assign(t_.substr(p_ + 1, close - p_ - 1));
        p_ = close + 1;
        return true;
    }
    // A multi-line string from its opening delimiter: up to the closing one, which may be followed
    // by one or two more quotes that belong to the content.
    bool multiline_string(char quote) {
        p_ += 3;
        while (!done()) {
            // In a basic multi-line string a backslash and the character after it are skipped
            // together, so an escaped quote cannot close it.
            if (quote == '"' && t_[p_] == '\\') {
                p_ += 2;
                continue;
            }
            if (t_[p_] == quote && at(p_ + 1) == quote && at(p_ + 2) == quote) {
                p_ += 3;
                // Up to two quotes right after the closing three belong to the content, so a run
                // of five quotes closes after the fifth.
                for (int extra = 0; extra < 2 && at(p_) == quote; ++extra) ++p_;
                return true;
            }
            ++p_;
        }
        return false;
    }

    // Reads dotted segments, each bare, double-quoted or single-quoted, with blanks allowed around
    // dots; `end` lands just after the last segment. An empty bare segment fails, which refuses
    // empty keys and trailing dots.
    bool parse_key(Key& key) {
        key.begin = p_;
        for (;;) {
            skip_ws();
            Segment seg{.name = {}, .offset = p_};
            const char c = at(p_);
            if (c == '"') {
                if (!basic_string(&seg.name)) return false;
            } else if (c == '\'') {
                if (!literal_string(&seg.name)) return false;
            } else {
                const std::size_t start = p_;
                while (!done() && is_bare(t_[p_])) ++p_;
                if (p_ == start) return false;
                seg.name.assign(t_.substr(start, p_ - start));
            }
            key.segments.push_back(std::move(seg));
            key.end = p_;
            skip_ws();
            if (at(p_) != '.') return true;
            ++p_;
        }
    }

    // False (and the first such key kept) when `key` under `base` levels goes past the limit.
    bool within_depth(const Key& key, std::size_t base) {
        // Example: max_depth 4, base 3 under header a.b.c, key x.y: 3 + 2 > 4 and first_beyond is
        // 1, so y's offset is kept. When base alone exceeds the limit, the first segment is
        // blamed.
        if (base + key.segments.size() <= max_depth_) return true;
        const std::size_t first_beyond = max_depth_ > base ? max_depth_ - base : 0;
        out_.too_deep = TooDeep{key.segments[first_beyond].offset};
        return false;
    }

    // `table`: where the keys of an inline table go; nullopt inside arrays, whose tables are not
    // recorded (no key can be added to them later).
    bool value(std::size_t depth, std::optional<Definitions::Id> table, std::size_t nesting) {
        // Nesting past this bound fails the value and the line is skipped, which bounds the
        // recursion here whatever max_depth is.
        if (nesting > max_value_nesting) return false;
        const char c = at(p_);
        if (c == '"' || c == '\'') {
            // Three equal quotes open a multi-line string, which may span lines; otherwise the
            // string is single-line and scanned without decoding.
            if (at(p_ + 1) == c && at(p_ + 2) == c) return multiline_string(c);
            return c == '"' ? basic_string(nullptr) : literal_string(nullptr);
        }
        if (c == '[') {
            ++p_;
            for (;;) {
                // Arrays may span lines, with comments between elements and after a trailing
                // comma.
                skip_blank_lines();
                if (at(p_) == ']') {
                    ++p_;
                    return true;
                }
                // Elements keep the key depth but get no table, so inline tables inside arrays
                // define nothing.
                if (!value(depth, std::nullopt, nesting + 1)) return false;
                skip_blank_lines();
                if (at(p_) == ',') {
                    ++p_;
                } else if (at(p_) != ']') {
                    return false;
                }
            }
        }
        if (c == '{') {
            ++p_;
            // Only blanks are skipped inside an inline table, so its entries must stay on one
            // line.
            skip_ws();
            if (at(p_) == '}') {
                ++p_;
                return true;
            }
            for (;;) {
                if (!key_value(depth, table, nesting + 1)) return false;
                skip_ws();
                if (at(p_) == '}') {
                    ++p_;
                    return true;
                }
                if (at(p_) != ',') return false;
                ++p_;
            }
        }
        // Any other scalar (number, boolean, date) is the run of characters up to a separator,
        // comment or line break; its form is not checked here, and an empty run fails.
        const std::size_t start = p_;
        while (!done() && std::strchr(",]}#\r\n", t_[p_]) == nullptr) ++p_;
        return p_ > start;
    }

    // "key = value" under the table `table` at `depth` levels.
    bool key_value(std::size_t depth, std::optional<Definitions::Id> table, std::size_t nesting, Key* written = nullptr) {
        Key key;
        if (!parse_key(key) || !within_depth(key, depth)) return false;
        skip_ws();
        if (at(p_) != '=') return false;
        ++p_;
        skip_ws();
        std::optional<Definitions::Id> inner;
        if (table) {
            auto& defs = out_.definitions;
            Definitions::Id id = *table;
            for (std::size_t i = 0; i + 1 < key.segments.size(); ++i) {
                id = defs.enter(defs.define(id, key.segments[i].name, Definitions::Kind::table));
            }
            const bool inline_table = at(p_) == '{';
            id = defs.define(id, key.segments.back().name, inline_table ? Definitions::Kind::table : Definitions::Kind::value);
            if (inline_table) inner = defs.enter(id);
        }
        // Keys inside the value count from below this key: under header a.b, key c.d gives
        // inner_depth 4.
        const std::size_t inner_depth = depth + key.segments.size();
        // The key is handed back even when its value then fails to scan.
        if (written) *written = key;
        return value(inner_depth, inner, nesting);
    }

    // A header or a key-value; recorded in the definitions when `record`.
    bool statement(Statement& s, bool record) {
        s.begin = p_;
        if (at(p_) != '[') {
            s.kind = Statement::Kind::key_value;
            // A key-value belongs to the table of the latest header, captured by name and by id as
            // of this statement.
            s.table = table_names_;
            s.table_id = table_;
            if (!record) {
                // Only the key is wanted: the value may be anything.
                if (!parse_key(s.key)) return false;
                // Depth is still checked against the current header, so a too-deep key on the stop
                // line is recorded too.
                return within_depth(s.key, table_names_.size());
            }
            return key_value(table_names_.size(), table_, 0, &s.key);
        }
        const bool array = at(p_ + 1) == '[';
        s.kind = array ? Statement::Kind::array_table : Statement::Kind::table;
        p_ += array ? 2 : 1;
        // Header keys count from the root: their own segments are their whole depth.
        if (!parse_key(s.key) || !within_depth(s.key, 0)) return false;
        skip_ws();
        if (at(p_) != ']' || (array && at(p_ + 1) != ']')) return false;
        p_ += array ? 2 : 1;
        if (!record) return true;

        auto& defs = out_.definitions;
        Definitions::Id id = Definitions::root;
        // Each segment but the last is defined as a table from the root; entering an array of
        // tables moves to its latest element, so [a.b] after [[a]] lands in a's last element.
        for (std::size_t i = 0; i + 1 < s.key.segments.size(); ++i) {
            id = defs.enter(defs.define(id, s.key.segments[i].name, Definitions::Kind::table));
        }
        const auto& last = s.key.segments.back().name;
        if (array) {
            id = defs.define(id, last, Definitions::Kind::array_of_tables);
            // Each [[name]] header adds an element, which enter() below makes the current table;
            // an existing entry of another kind gains none.
            defs.add_element(id);
        } else {
            id = defs.define(id, last, Definitions::Kind::table);
        }
        // Later key-values go to this table until the next header.
        table_ = defs.enter(id);
        table_names_.clear();
        for (const auto& seg : s.key.segments) table_names_.push_back(seg.name);
        return true;
    }

    std::string_view t_;
    Lines lines_;
    std::size_t max_depth_;
    std::size_t stop_line_;
    Result& out_;
    std::size_t p_ = 0;
    std::vector<std::string> table_names_;
    Definitions::Id table_ = Definitions::root;
};

// Concatenates the raw bytes of the parent id, a one-byte tag and the name; the fixed-size prefix
// keeps the split unambiguous, so equal names under different parents or tags never collide.
std::string child_key(Definitions::Id parent, char tag, std::string_view name) {
    std::string key(sizeof parent + 1 + name.size(), '\0');
    std::memcpy(key.data(), &parent, sizeof parent);
    key[sizeof parent] = tag;
    std::memcpy(key.data() + sizeof parent + 1, name.data(), name.size());
    return key;
}

}  // namespace

std::optional<Definitions::Id> Definitions::lookup(Id parent, char tag, std::string_view name) const {
    const auto it = children_.find(child_key(parent, tag, name));
    if (it == children_.end()) return std::nullopt;
    return it->second;
}

Definitions::Id Definitions::insert(Id parent, char tag, std::string_view name, Kind kind) {
    // The candidate id is nodes_.size() before the push, so a node is appended exactly when its
    // key is new; an existing child keeps the kind it was first given.
    const auto [it, added] = children_.try_emplace(child_key(parent, tag, name), nodes_.size());
    if (added) nodes_.push_back(Node{kind});
    return it->second;
}

std::optional<Definitions::Id> Definitions::find(Id parent, std::string_view name) const { return lookup(parent, 'k', name); }

Definitions::Id Definitions::define(Id parent, std::string_view name, Kind kind) { return insert(parent, 'k', name, kind); }

void Definitions::add_element(Id id) {
    if (nodes_[id].kind == Kind::array_of_tables) ++nodes_[id].elements;
}

Definitions::Id Definitions::enter(Id id) {
    // Copied because insert() may grow nodes_. An array with n elements resolves to its element
    // named n - 1 under tag 'e', created as a table on first entry: after three [[x]] headers,
    // entering x gives element "2". With no elements it resolves to itself.
    const Node node = nodes_[id];
    if (node.kind != Kind::array_of_tables || node.elements == 0) return id;
    return insert(id, 'e', std::to_string(node.elements - 1), Kind::table);
}

Result scan(std::string_view text, std::size_t max_depth, std::size_t stop_line) {
    Result result;
    // The scanner writes into `result` through its reference and is discarded after run().
    Scanner(text, max_depth, stop_line, result).run();
    return result;
}

std::optional<std::vector<std::string>> key_segments(std::string_view raw) {
    Result unused;
    // No depth limit and no stop line; only lone_key() runs, and the definitions are discarded.
    return Scanner(raw, SIZE_MAX, 0, unused).lone_key();
}

// starts_ holds each line's first byte offset: 0, then one past every '\n'. For "a\nb\n" that is
// 0, 2, 4, the last being an empty line after the final break.
Lines::Lines(std::string_view text) : text_(text) {
    starts_.push_back(0);
    for (std::size_t i = text.find('\n'); i != std::string_view::npos; i = text.find('\n', i + 1)) starts_.push_back(i + 1);
}

std::size_t Lines::line_of(std::size_t offset) const {
    return static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), offset) - starts_.begin());
}

std::size_t Lines::start(std::size_t number) const {
    // Number 0 or past the last line gives the end of the text.
    if (number == 0 || number > starts_.size()) return text_.size();
    return starts_[number - 1];
}

std::size_t Lines::column_of(std::size_t offset) const {
    std::size_t n = 1;
    for (std::size_t i = start(line_of(offset)); i < offset && i < text_.size(); ++i) {
        // Counts bytes that are not UTF-8 continuation bytes (10xxxxxx), so each character counts
        // once; the line's first byte is column 1.
        n += (static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80;
    }
    return n;
}

std::string_view Lines::line(std::size_t number) const {
    if (number == 0 || number > starts_.size()) return {};
    const std::size_t begin = starts_[number - 1];
    // The line ends before its '\n', and a '\r' before that is dropped, so CRLF lines show no
    // carriage return.
    std::size_t end = number < starts_.size() ? starts_[number] - 1 : text_.size();
    if (end > begin && text_[end - 1] == '\r') --end;
    return text_.substr(begin, end - begin);
}

}  // namespace zuv::config::toml_scan
