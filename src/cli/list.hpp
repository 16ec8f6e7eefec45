#pragma once
// `config list`: the field tree drawn with box-drawing characters, one name per line.

#include "cli/schema_tree.hpp"

#include <string>

namespace zuv::cli {

// Appends the lines of `node`'s subtree. At depth 1 the root line "config" comes first (the root's
// own name is not shown); each child line is the prefix, its connector and its name in cyan.
void print_tree(std::string& out, const TreeNode& node, unsigned depth, const std::string& prefix);

// The whole listing of a tree.
std::string list_text(const TreeNode& root);

}  // namespace zuv::cli
