/*
 * Parses the arguments into a run of `config list`, a run of `config info`, or a finished text
 * with its status and stream, walking a constant command tree from the root. Each argument is
 * checked against the deepest command reached so far: help and version first, then subcommands,
 * then the one positional value. Usage lines, help and error texts are all built from the same
 * tree. An unknown subcommand name is scored with the Jaro similarity below to suggest close
 * names.
 */
#include "cli/command_line.hpp"

#include "proto/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <vector>

namespace zuv::cli {
namespace {

using namespace std::string_view_literals;

// One node of the command tree: an empty subcommand span makes it a leaf, and an empty value_name
// means it takes no positional argument.
struct Command {
    std::string_view name;
    std::string_view about;
    std::span<const Command* const> subcommands;  // a `help` subcommand comes with them
    std::string_view value_name;                  // of the one required positional argument, if any
    bool has_version = false;
    bool has_after_help = false;
};

constexpr std::string_view program = "zuv-api";
constexpr std::string_view version = "1.2.0";
constexpr std::string_view help_about = "Print this message or the help of the given subcommand(s)";
constexpr std::string_view after_help =
    "\nНачиная с версии 1.3.0 данный паттерн использования является основным. Команда `zuv-api-core` временно "
    "сохранена для обратной совместимости и будет окончательно удалена в версии 1.4.0.\n";

// The tree is built bottom-up from constant objects, so each command's subcommands are declared
// before it; only root_command has a version and the trailing text.
constexpr Command list_command{"list", "Вывод дерева доступных полей конфигурации", {}, {}};
constexpr Command info_command{"info", "Подробная информация о конкретном поле", {}, "FIELD"};
constexpr std::array<const Command*, 2> config_subcommands{&list_command, &info_command};
constexpr Command config_command{"config", "Команда для чтения и получения информации конфигурации", config_subcommands, {}};
constexpr std::array<const Command*, 1> root_subcommands{&config_command};
constexpr Command root_command{program, "Утилита командной строки ZUV API", root_subcommands, {}, true, true};

// The parser's styles: opening sequences, each piece closed with a full reset.
enum class Style { label, error, literal, placeholder, valid, invalid };
constexpr std::array<std::string_view, 6> style_open{
    "\x1b[1m\x1b[92m", "\x1b[1m\x1b[91m", "\x1b[1m\x1b[96m", "\x1b[36m", "\x1b[1m\x1b[96m", "\x1b[1m\x1b[33m",
};

// The result holds escape bytes, so its size is not its width on screen; callers that align text
// carry the width apart.
std::string styled(Style style, std::string_view text) {
    std::string out(style_open[static_cast<std::size_t>(style)]);
    out += text;
    out += "\x1b[0m";
    return out;
}

// The one positional argument as usage, help and errors show it: "<FIELD>".
std::string value_placeholder(const Command& cmd) { return fmt::format("<{}>", cmd.value_name); }

// The commands from the root to the one concerned.
using Chain = std::vector<const Command*>;

// Names along the chain, then the placeholders of the last command: for root, config and info this
// gives "Usage: zuv-api config info <FIELD>", and for the root alone "Usage: zuv-api <COMMAND>".
std::string usage_line(const Chain& chain) {
    std::string names;
    for (const auto* c : chain) {
        if (!names.empty()) names += ' ';
        names += c->name;
    }
    std::string out = styled(Style::label, "Usage:") + " " + styled(Style::literal, names);
    const auto* cmd = chain.back();
    if (!cmd->subcommands.empty()) out += fmt::format(" {}", styled(Style::placeholder, "<COMMAND>"));
    if (!cmd->value_name.empty()) out += fmt::format(" {}", styled(Style::placeholder, value_placeholder(*cmd)));
    return out + "\n";
}

// name_width is kept separately because the styled name's length also counts its escape bytes.
struct Row {
    std::string name;         // styled
    std::size_t name_width;   // in characters, without the styles
    std::string_view about;
};

// One help section: the heading, then each row's name padded to the section's widest, two blanks
// and its text (nothing after a name without text).
std::string section(std::string_view heading, const std::vector<Row>& rows) {
    // Padding uses the widest unstyled name: with "-h, --help" (10) and "-V, --version" (13), the
    // first gets 13 - 10 + 2 = 5 blanks before its text.
    std::size_t width = 0;
    for (const auto& row : rows) width = std::max(width, row.name_width);
    std::string out = fmt::format("\n{}\n", styled(Style::label, heading));
    for (const auto& row : rows) {
        out += "  " + row.name;
        if (!row.about.empty()) {
            out.append(width - row.name_width + 2, ' ');
            out += row.about;
        }
        out += "\n";
    }
    return out;
}

// The help of the last command in the chain: its about text, its usage, then the Commands,
// Arguments and Options sections it needs, and the trailing text for the root.
std::string help_text(const Chain& chain) {
    const auto* cmd = chain.back();
    std::string out = std::string(cmd->about) + "\n\n" + usage_line(chain);
    if (!cmd->subcommands.empty()) {
        std::vector<Row> rows;
        for (const auto* sub : cmd->subcommands) rows.push_back({styled(Style::literal, sub->name), sub->name.size(), sub->about});
        // `help` is not a node of the tree; it is listed under every command that has subcommands,
        // in line with the parser, which handles it separately.
        rows.push_back({styled(Style::literal, "help"), 4, help_about});
        out += section("Commands:", rows);
    }
    if (!cmd->value_name.empty()) {
        const auto placeholder = value_placeholder(*cmd);
        // The placeholder is ASCII, so its byte size is its width; the row has no text, so nothing
        // follows the name.
        out += section("Arguments:", {{styled(Style::placeholder, placeholder), placeholder.size(), {}}});
    }
    // 10 and 13 are the character counts of "-h, --help" and "-V, --version" without their styles.
    std::vector<Row> options{{styled(Style::literal, "-h") + ", " + styled(Style::literal, "--help"), 10, "Print help"}};
    if (cmd->has_version) options.push_back({styled(Style::literal, "-V") + ", " + styled(Style::literal, "--version"), 13, "Print version"});
    out += section("Options:", options);
    if (cmd->has_after_help) out += after_help;
    return out;
}

// Every usage error has this shape: the message, an optional tip, the usage of the command reached
// and a pointer to --help, sent to standard error with status 2.
Finish error(const Chain& chain, const std::string& message, const std::string& tip = {}) {
    std::string out = styled(Style::error, "error:") + " " + message + "\n";
    if (!tip.empty()) out += "\n  tip: " + tip + "\n";
    out += fmt::format("\n{}", usage_line(chain));
    out += fmt::format("\nFor more information, try '{}'.\n", styled(Style::literal, "--help"));
    return {2, 2, std::move(out)};
}

Finish unexpected_argument(const Chain& chain, std::string_view arg) {
    return error(chain, fmt::format("unexpected argument '{}' found", styled(Style::invalid, arg)));
}

// Names of `cmd`'s subcommands like `arg`, least alike first.
std::vector<std::string_view> similar_names(const Command& cmd, std::string_view arg) {
    std::vector<std::pair<double, std::string_view>> scored;
    auto consider = [&](std::string_view name) {
        // Only names scoring above 0.7 are kept; `help` is always a candidate, because the parser
        // accepts it under any command that has subcommands.
        if (const double s = jaro(arg, name); s > 0.7) scored.emplace_back(s, name);
    };
    for (const auto* sub : cmd.subcommands) consider(sub->name);
    consider("help");
    // Sorting by ascending score puts the closest name last, and the stable sort keeps names with
    // equal scores in tree order.
    std::ranges::stable_sort(scored, {}, &std::pair<double, std::string_view>::first);
    std::vector<std::string_view> out;
    for (const auto& [score, name] : scored) out.push_back(name);
    return out;
}

Finish unrecognized_subcommand(const Chain& chain, std::string_view arg) {
    const auto similar = similar_names(*chain.back(), arg);
    std::string tip;
    // One close name gives a singular tip, several give a list, and none gives no tip at all.
    if (similar.size() == 1) {
        tip = fmt::format("a similar subcommand exists: '{}'", styled(Style::valid, similar.front()));
    } else if (!similar.empty()) {
        tip = "some similar subcommands exist: ";
        for (std::size_t i = 0; i < similar.size(); ++i) {
            if (i > 0) tip += ", ";
            tip += fmt::format("'{}'", styled(Style::valid, similar[i]));
        }
    }
    return error(chain, fmt::format("unrecognized subcommand '{}'", styled(Style::invalid, arg)), tip);
}

const Command* find_subcommand(const Command& cmd, std::string_view name) {
    // Only the tree is searched, so `help` is never found here.
    const auto it = std::ranges::find(cmd.subcommands, name, &Command::name);
    return it == cmd.subcommands.end() ? nullptr : *it;
}

// `help NAME...` under the last command of `chain`: the help of the command the names lead to.
Finish help_subcommand(Chain chain, std::span<const std::string> names) {
    // The chain is a copy, extended by each name found; the first name that is not a subcommand of
    // the command reached so far becomes an unrecognized subcommand error against that command.
    // Help reached this way was asked for, so it goes to standard output with status 0.
    for (const auto& name : names) {
        const auto* sub = find_subcommand(*chain.back(), name);
        if (sub == nullptr) return unrecognized_subcommand(chain, name);
        chain.push_back(sub);
    }
    return {0, 1, help_text(chain)};
}

// A lone "-" is not an option, so it can be a subcommand name or a value.
bool is_option(std::string_view arg) { return arg.size() > 1 && arg.front() == '-'; }

}  // namespace

Parsed parse_command_line(std::span<const std::string> args) {
    Chain chain{&root_command};
    std::optional<std::string> value;
    bool values_only = false;  // after "--"
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        const auto& cmd = *chain.back();
        if (!values_only) {
            // Help is checked for each argument before anything else, so `config info -h` shows
            // info's help even where a value is expected; after "--" it is a plain value.
            if (arg == "-h" || arg == "--help") return Finish{0, 1, help_text(chain)};
            // Only the root has a version: under config, -V falls through to the subcommand check
            // and is an unexpected argument.
            if (cmd.has_version && (arg == "-V" || arg == "--version"))
                return Finish{0, 1, std::string(program) + " " + std::string(version) + "\n"};
            if (arg == "--") {
                values_only = true;
                continue;
            }
        }
        if (!cmd.subcommands.empty()) {
            // A command with subcommands takes no values, so anything after "--" and any option
            // here is unexpected.
            if (values_only || is_option(arg)) return unexpected_argument(chain, arg);
            if (const auto* sub = find_subcommand(cmd, arg)) {
                chain.push_back(sub);
                continue;
            }
            // `help` is reached only when no real subcommand has that name, and it consumes every
            // argument that remains.
            if (arg == "help") return help_subcommand(chain, args.subspan(i + 1));
            return unrecognized_subcommand(chain, arg);
        }
        // A leaf accepts exactly one value. A second value, any value under a command without
        // value_name, or an option before "--" is unexpected; after "--" a text like "-x" is taken
        // as the value.
        if (cmd.value_name.empty() || value || (!values_only && is_option(arg))) return unexpected_argument(chain, arg);
        value = arg;
    }
    const auto& cmd = *chain.back();
    // A command that needs a subcommand and got none shows its help, as an error.
    if (!cmd.subcommands.empty()) return Finish{2, 2, help_text(chain)};
    // info is the only leaf with a value_name, so once this check passes a RunInfo always has its
    // value.
    if (!cmd.value_name.empty() && !value) {
        return error(chain, fmt::format("the following required arguments were not provided:\n  {}",
                                        styled(Style::placeholder, value_placeholder(cmd))));
    }
    if (&cmd == &info_command) return RunInfo{std::move(*value)};
    // list is the only other leaf, so every remaining case is a list run.
    return RunList{};
}

namespace {

// Characters to compare; each invalid byte sequence stands for itself, beyond every code point.
std::vector<char32_t> characters(std::string_view text) {
    std::vector<char32_t> out;
    while (!text.empty()) {
        const auto c = proto::decode_utf8_char(text);
        // An invalid sequence maps to 0x110000 plus its first byte, above every code point, so it
        // matches only the same byte and never a real character.
        out.push_back(c.code_point ? *c.code_point : 0x110000 + static_cast<unsigned char>(text.front()));
        text.remove_prefix(c.length);
    }
    return out;
}

}  // namespace

// Counts the characters of a that equal a not-yet-matched character of b within the match range,
// then half the matched pairs that are out of order, and averages m/|a|, m/|b| and (m - t)/m.
double jaro(std::string_view a_text, std::string_view b_text) {
    const auto a = characters(a_text);
    const auto b = characters(b_text);
    if (a.empty() && b.empty()) return 1.0;
    if (a.empty() || b.empty()) return 0.0;
    // The match range is half the longer length minus one, or 0 when that half is 0: lengths 1, 2
    // and 3 give 0, and 4 and 5 give 1.
    const std::size_t range = std::max(a.size(), b.size()) / 2 > 0 ? std::max(a.size(), b.size()) / 2 - 1 : 0;
    std::vector<bool> a_matched(a.size()), b_matched(b.size());
    std::size_t matches = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const std::size_t lo = i > range ? i - range : 0;
        const std::size_t hi = std::min(b.size(), i + range + 1);
        for (std::size_t j = lo; j < hi; ++j) {
            // Each character of b can be matched only once; the first free equal character within
            // range is taken.
            if (!b_matched[j] && a[i] == b[j]) {
                a_matched[i] = b_matched[j] = true;
                ++matches;
                break;
            }
        }
    }
    if (matches == 0) return 0.0;
    std::size_t transpositions = 0;
    // Walks the matched characters of both texts in order and counts the positions where they
    // differ; j never runs past b, because both texts hold the same number of matches.
    for (std::size_t i = 0, j = 0; i < a.size(); ++i) {
        if (!a_matched[i]) continue;
        while (!b_matched[j]) ++j;
        if (a[i] != b[j]) ++transpositions;
        ++j;
    }
    const double m = static_cast<double>(matches);
    // For "lsit" against "list": the range is 1, all 4 characters match, and the matched orders l
    // s i t and l i s t differ twice, which halves to 1. The score is (1 + 1 + 3/4) / 3 ≈ 0.92,
    // above the 0.7 a suggestion needs. Odd counts are halved rounding down.
    return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) +
            (m - static_cast<double>(transpositions / 2)) / m) / 3.0;
}

}  // namespace zuv::cli
