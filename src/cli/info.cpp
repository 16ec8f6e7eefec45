/*
 * Builds the text of `config info`: the field is split at dots and looked up first in the schema
 * tree, for its description and kind, then in the JSON form of the defaults, for its value. A name
 * missing from the tree gives the warning text as a success, while a name the tree knows but the
 * defaults lack fails. Messages list their fields sorted, and childless nodes end with a TOML
 * excerpt.
 */
#include "cli/info.hpp"

#include "cli/colour.hpp"
#include "config/defaults.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <vector>

namespace zuv::cli {
namespace {

constexpr std::string_view no_such_field_error = "невозможно получить сегмент по индексу";

// "msp.port" gives {"msp", "port"}; an empty field gives one empty segment, and doubled or
// trailing dots give empty segments too. For the last segment dot is npos, and substr clamps the
// overlong length to the end.
std::vector<std::string_view> segments(std::string_view field) {
    std::vector<std::string_view> out;
    for (std::size_t start = 0;;) {
        const auto dot = field.find('.', start);
        out.push_back(field.substr(start, dot - start));
        if (dot == std::string_view::npos) return out;
        start = dot + 1;
    }
}

void warning_block(std::string& out) {
    out += "\n\n";
    colour(out, Colour::bold_red, "[Внимание!]");
    out += "\n";
    colour(out, Colour::red, "Выбранное поле отсутствует в списке конфигураций.");
    out += " ";
    colour(out, Colour::red, "Убедитесь в правильности написания поля.");
    out += "\n\n";
}

// A string shows its characters as stored, between quotes; anything else as compact JSON.
std::string default_text(const config::JsonValue& value) {
    std::string out;
    // The quotes and the string are coloured as separate pieces, each closing its own colour.
    if (const auto* s = value.get<std::string>()) {
        colour(out, Colour::green, "\"");
        colour(out, Colour::green, *s);
        colour(out, Colour::green, "\"");
    } else {
        colour(out, Colour::magenta, value.text());
    }
    return out;
}

std::string lower(std::string_view text) {
    std::string out(text);
    // Only ASCII capitals change, so the bytes of multi-byte characters pass through untouched.
    std::ranges::transform(out, out.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return out;
}

// Values before messages, then by kind, then by name.
bool node_order(const TreeNode* a, const TreeNode* b) {
    const bool a_message = a->kind == "message";
    const bool b_message = b->kind == "message";
    // When exactly one of the two is a message, a comes first exactly when b is the message.
    if (a_message != b_message) return b_message;
    if (a->kind != b->kind) return a->kind < b->kind;
    return a->name < b->name;
}

void field_list(std::string& out, const TreeNode& node) {
    std::vector<const TreeNode*> sorted;
    for (const auto& child : node.children) sorted.push_back(&child);
    std::ranges::stable_sort(sorted, node_order);
    std::size_t longest = 0;
    for (const auto* child : sorted) longest = std::max(longest, child->name.size());
    // Leaves room for " - ", the colon and two blanks: a longest name of 4 gives width 10, so its
    // 8-character label gets 2 blanks before the kind.
    const std::size_t width = longest + 6;
    out += "\n";
    colour(out, Colour::bold_green, "Поля сообщения:");
    out += "\n";
    for (const auto* child : sorted) {
        auto label = fmt::format(" - {}:", child->name);
        if (label.size() < width) label.append(width - label.size(), ' ');  // bytes: names are ASCII
        colour(out, Colour::bold_cyan, label);
        colour(out, Colour::dim, lower(child->kind));
        out += "\n";
    }
}

void toml_view(std::string& out, const std::vector<std::string_view>& path, const std::string& value) {
    const auto key = path.back();
    std::string header;
    colour(header, Colour::magenta, "[");
    bool first = true;
    // The header is the path without its last segment, also skipping any earlier segment equal to
    // that last one; a top-level field gets an empty "[]".
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
        if (path[i] == key) continue;
        if (!first) header += ".";
        first = false;
        colour(header, Colour::cyan, path[i]);
    }
    colour(header, Colour::magenta, "]");
    out += "\n";
    colour(out, Colour::bold_green, "TOML:");
    out += "\n\n";
    out += header;
    out += "\n";
    colour(out, Colour::cyan, key);
    out += " = ";
    out += value;
    out += "\n\n";
}

}  // namespace

core::Result<std::string> info_text(const TreeNode& tree, const config::JsonValue& defaults, std::string_view field) {
    const auto path = segments(field);
    std::string out;

    const TreeNode* node = &tree;
    // The tree is searched before the defaults, so an unknown name warns rather than fails.
    for (const auto segment : path) {
        const auto child = std::ranges::find(node->children, segment, &TreeNode::name);
        if (child == node->children.end()) {
            warning_block(out);
            return out;
        }
        node = &*child;
    }

    const config::JsonValue* value = &defaults;
    for (const auto segment : path) {
        value = value->member(segment);
        if (value == nullptr) return core::fail(std::string(no_such_field_error));
    }
    // Rendered once and reused in both the default line and the TOML view.
    const auto shown = default_text(*value);

    out += "\n";
    colour(out, Colour::bold_green, "Описание:");
    out += "\n";
    out += node->description;
    out += "\n\n";

    if (node->kind == "message") {
        colour(out, Colour::bold_green, "Значение по умолчанию: ");
        out += "\nОтсутствует... Выбрано поле сообщения. Пожалуйста, обратитесь к информации отдельных полей\n";
        if (!node->children.empty()) field_list(out, *node);
    } else {
        colour(out, Colour::bold_green, "Значение по умолчанию:");
        out += "\n";
        colour(out, Colour::dim, lower(node->kind));
        out += " ";
        colour(out, Colour::cyan, node->name);
        out += " = ";
        out += shown;
        out += "\n";
    }
    // Only childless nodes get the TOML view, including a message without fields.
    if (node->children.empty()) toml_view(out, path, shown);
    return out;
}

core::Result<std::string> info_text(TreeNode tree, std::string_view field) {
    // The defaults are rebuilt from the built-in configuration on every call.
    const auto defaults = config::to_json_value(config::default_config());
    return info_text(std::as_const(tree), defaults, field);
}

}  // namespace zuv::cli
