#pragma once
// The configuration's field tree, built from the embedded descriptor set: the fields of `Config`
// in declaration order with their kinds and the comments written above them in config.proto.
// The gRPC addresses (fields named "grpc") are internal and never shown.

#include "core/error.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zuv::cli {

struct TreeNode {
    std::string name;         // as declared; "Config" for the root
    std::string kind;         // "message" for a message field (repeated or not), else "String", "Int32", ...
    std::string description;  // the field's leading comment, trimmed; "Конфигурация" for the root
    std::vector<TreeNode> children;  // declaration order; only message nodes have any

    friend bool operator==(const TreeNode&, const TreeNode&) = default;
};

// The tree of the embedded schema.
core::Result<TreeNode> config_tree();

// The tree of `Config` in the "config.proto" of a serialized FileDescriptorSet. Fails with one
// of the build's texts: the set does not decode, has no config.proto, the file has no source
// information, a commented location has an empty path, a top-level message has no name; or the
// schema names a message it does not declare, or a message that contains itself.
core::Result<TreeNode> config_tree(std::span<const std::uint8_t> descriptor_set);

// `text` without Unicode White_Space at either end; line breaks inside stay.
std::string_view trim_white_space(std::string_view text);

}  // namespace zuv::cli
