/*
 * Decodes a serialized descriptor set, finds config.proto and turns its message Config into a tree
 * of TreeNode by walking the fields recursively. config_tree first collects the leading comments
 * on fields of top-level messages, keyed by their source path. It then indexes the top-level
 * messages by name together with their position and hands both maps to Builder. Builder expands
 * each message-typed field into child nodes and attaches the comment found at that field's path.
 * trim_white_space strips each comment as it is stored, and the overload with no arguments reads
 * the embedded descriptor set.
 */
#include "cli/schema_tree.hpp"

#include "proto/descriptor_set.hpp"
#include "proto/utf8.hpp"

#include <google/protobuf/descriptor.pb.h>

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <map>
#include <string_view>
#include <utility>

namespace zuv::cli {
namespace {

namespace pb = google::protobuf;

// Field type numbers 1 to 18; 11 (a message) never reaches this table.
constexpr std::array<std::string_view, 19> kind_names{
    "",       "Double",  "Float", "Int64",  "Uint64",   "Int32",    "Fixed64", "Fixed32", "Bool",   "String",
    "Group",  "message", "Bytes", "Uint32", "Enum",     "Sfixed32", "Sfixed64", "Sint32", "Sint64",
};

// Looks the kind up by indexing kind_names with the type number, so type 9 yields "String"; index
// 0 is never returned because the range check starts at 1.
std::string_view scalar_kind(const pb::FieldDescriptorProto& field) {
    // A missing type, or a number the descriptor schema does not know (kept as an unknown
    // field by the decoder), reads as Double.
    if (!field.has_type()) return kind_names[1];
    const auto type = static_cast<std::size_t>(field.type());
    return type >= 1 && type < kind_names.size() ? kind_names[type] : kind_names[1];
}

// Tests for the code points of the Unicode White_Space property: tab through carriage return,
// space, next line, no-break space, the space separators, and the line and paragraph separators.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

using CommentMap = std::map<std::vector<std::int32_t>, std::string>;
using MessageMap = std::map<std::string, std::pair<int, const pb::DescriptorProto*>, std::less<>>;

// Expands one message into its child nodes, recursing into message-typed fields; `open` holds the
// chain of messages on the recursion stack.
struct Builder {
    const CommentMap& comments;
    const MessageMap& messages;
    std::vector<std::string_view> open;  // messages being expanded, outermost first

    core::Result<std::vector<TreeNode>> children_of(std::string_view message_name) {
        const auto found = messages.find(message_name);
        if (found == messages.end())
            return core::fail(fmt::format("сообщение {} не найдено в config.proto", message_name));
        // Only ancestors are checked, so a message reached through two sibling fields expands
        // twice, while A containing B containing A fails here.
        if (std::ranges::find(open, message_name) != open.end())
            return core::fail(fmt::format("сообщение {} содержит само себя", message_name));
        // m is the message's index among the file's top-level messages and is needed to build the
        // comment path.
        const auto [m, message] = found->second;
        open.push_back(message_name);
        std::vector<TreeNode> nodes;
        // The position counts every field, hidden ones too: comments are stored by position.
        for (int i = 0; i < message->field_size(); ++i) {
            const auto& field = message->field(i);
            if (field.name() == "grpc") continue;
            TreeNode node{.name = field.name()};
            if (field.has_type() && field.type() == pb::FieldDescriptorProto::TYPE_MESSAGE) {
                node.kind = "message";
                const std::string_view type_name = field.type_name();
                const auto dot = type_name.rfind('.');
                // type_name is fully qualified, such as ".pkg.Msp"; only the part after the last
                // dot is looked up, and only among top-level messages.
                auto children = children_of(dot == std::string_view::npos ? type_name : type_name.substr(dot + 1));
                // An error deep in the recursion is passed up unchanged and leaves entries in
                // `open`, but the Builder in config_tree is discarded after any failure.
                if (!children) return std::unexpected(std::move(children.error()));
                node.children = std::move(*children);
            } else {
                node.kind = scalar_kind(field);
            }
            // The path follows descriptor.proto field numbers: 4 is
            // FileDescriptorProto.message_type and 2 is DescriptorProto.field, so it names field i
            // of top-level message m, which is where config_tree stored the comments. A field
            // without a comment keeps an empty description.
            if (auto c = comments.find(std::vector<std::int32_t>{4, m, 2, i}); c != comments.end()) node.description = c->second;
            nodes.push_back(std::move(node));
        }
        // Popping on success lets later sibling fields expand the same message again.
        open.pop_back();
        return nodes;
    }
};

}  // namespace

// A byte sequence that does not decode has no code point and counts as kept, so it is never
// trimmed. For example, "  a\n" gives characters at offsets 0, 1, 2 and 3; the first and last kept
// characters are both at 2, so the result is substr(2, 2+1-2), which is "a".
std::string_view trim_white_space(std::string_view text) {
    // Character boundaries first: the end can only be trimmed from the back one whole character
    // at a time.
    std::vector<std::pair<std::size_t, proto::Utf8Char>> chars;
    for (std::size_t at = 0; at < text.size();) {
        const auto c = proto::decode_utf8_char(text.substr(at));
        chars.emplace_back(at, c);
        at += c.length;
    }
    const auto kept = [](const auto& c) { return !c.second.code_point || !is_white_space(*c.second.code_point); };
    const auto first = std::ranges::find_if(chars, kept);
    // Empty input, or input made only of white space, gives an empty view.
    if (first == chars.end()) return {};
    const auto last = std::ranges::find_if(chars.rbegin(), chars.rend(), kept);
    // The result is a view into `text` and is valid only while text's storage lives.
    return text.substr(first->first, last->first + last->second.length - first->first);
}

core::Result<TreeNode> config_tree(std::span<const std::uint8_t> descriptor_set) {
    pb::FileDescriptorSet set;
    // ParseFromArray takes an int length, so larger inputs are rejected before the cast instead of
    // being truncated.
    if (descriptor_set.size() > static_cast<std::size_t>(INT32_MAX) ||
        !set.ParseFromArray(descriptor_set.data(), static_cast<int>(descriptor_set.size())))
        return std::unexpected(core::Error("the bytes are not a google.protobuf.FileDescriptorSet")
                                   .context("не удалось декодировать FileDescriptorSet"));

    // If several files are named config.proto, only the first is used.
    const auto file = std::ranges::find_if(set.file(), [](const auto& f) { return f.name() == "config.proto"; });
    if (file == set.file().end()) return core::fail("config.proto не найден в дескрипторе");
    if (!file->has_source_code_info()) return core::fail("не удалось получить описание полей");

    CommentMap comments;
    for (const auto& location : file->source_code_info().location()) {
        if (!location.has_leading_comments()) continue;
        // The empty-path check applies only to locations that carry a leading comment.
        if (location.path().empty()) return core::fail("невозможно взять нулевой элемент конфигурации");
        // Only paths of length 4 that start with 4, which are the fields of top-level messages,
        // are kept; comments on messages or on nested types are dropped.
        if (location.path_size() == 4 && location.path(0) == 4)
            comments[{location.path().begin(), location.path().end()}] = trim_white_space(location.leading_comments());
    }

    MessageMap messages;
    for (int m = 0; m < file->message_type_size(); ++m) {
        const auto& message = file->message_type(m);
        if (!message.has_name()) return core::fail("не удалось взять имя сообщения");
        // When two messages share a name, the later one wins.
        messages.insert_or_assign(message.name(), std::pair{m, &message});
    }

    // The root node's description is a fixed text, not a comment taken from the schema.
    auto children = Builder{comments, messages, {}}.children_of("Config");
    if (!children) return std::unexpected(std::move(children.error()));
    return TreeNode{.name = "Config", .kind = "message", .description = "Конфигурация", .children = std::move(*children)};
}

core::Result<TreeNode> config_tree() { return config_tree(proto::file_descriptor_set()); }

}  // namespace zuv::cli
