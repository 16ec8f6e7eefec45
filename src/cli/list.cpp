/*
 * Draws the schema tree recursively, each child line prefixed by the guides of its ancestors.
 */
#include "cli/list.hpp"

#include "cli/colour.hpp"

namespace zuv::cli {

void print_tree(std::string& out, const TreeNode& node, unsigned depth, const std::string& prefix) {
    if (depth == 1) {
        colour(out, Colour::cyan, "config");
        out += '\n';
    }
    for (std::size_t i = 0; i < node.children.size(); ++i) {
        const auto& child = node.children[i];
        const bool last = i + 1 == node.children.size();
        out += prefix;
        out += last ? "└──" : "├──";
        colour(out, Colour::cyan, child.name);
        out += '\n';
        // Descendants of a last child are indented with blanks and those of other children with a
        // vertical guide, so the lines under an open branch stay joined.
        if (!child.children.empty()) print_tree(out, child, depth + 1, prefix + (last ? "   " : "│  "));
    }
}

std::string list_text(const TreeNode& root) {
    std::string out;
    print_tree(out, root, 1, "");
    return out;
}

}  // namespace zuv::cli
