// The configuration field tree: the embedded schema's shape and comments, and the build's
// failures on small hand-made descriptor sets.
#include "cli/schema_tree.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <google/protobuf/descriptor.pb.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using zuv::cli::config_tree;
using zuv::cli::TreeNode;
namespace pb = google::protobuf;
using Type = pb::FieldDescriptorProto::Type;

// Walks the dotted path one segment at a time through the children. It returns null as soon as a
// segment matches no child. If several children share a name the last one is taken, because the
// inner loop does not stop early. For example, with "msp.port" the first pass takes "msp" up to
// the dot, and the second takes "port" with no dot left, then breaks with that node.
const TreeNode* find(const TreeNode& root, std::string_view path) {
    const TreeNode* node = &root;
    std::size_t start = 0;
    while (node != nullptr) {
        const auto dot = path.find('.', start);
        const auto name = path.substr(start, dot - start);
        const TreeNode* next = nullptr;
        for (const auto& c : node->children)
            if (c.name == name) next = &c;
        node = next;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return node;
}

// Visits in pre-order, giving the root depth 0 and each child one more than its parent.
void walk(const TreeNode& node, const std::function<void(const TreeNode&, int)>& visit, int depth = 0) {
    visit(node, depth);
    for (const auto& c : node.children) walk(c, visit, depth + 1);
}

// Same one-time build as in the output tests, but the assertion message also carries the build
// error's text.
const TreeNode& embedded() {
    static const TreeNode tree = [] {
        auto t = config_tree();
        EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().display());
        return t ? *t : TreeNode{};
    }();
    return tree;
}

// All nodes except the root are counted. The six kind counts add up to the 115 fields: 28 + 52 +
// 15 + 10 + 9 + 1. No node may be named grpc, each needs a description, and only message nodes may
// have children.
TEST(EmbeddedTree, RootAndKindCounts) {
    const auto& root = embedded();
    EXPECT_EQ(root.name, "Config");
    EXPECT_EQ(root.kind, "message");
    EXPECT_EQ(root.description, "Конфигурация");
    std::map<std::string, int> kinds;
    int fields = 0;
    walk(root, [&](const TreeNode& n, int depth) {
        if (depth == 0) return;
        ++fields;
        ++kinds[n.kind];
        EXPECT_NE(n.name, "grpc");
        EXPECT_FALSE(n.description.empty()) << n.name;
        if (!n.children.empty()) {
            EXPECT_EQ(n.kind, "message") << n.name;
        }
    });
    EXPECT_EQ(fields, 115);
    const std::map<std::string, int> expected{{"message", 28}, {"Float", 52}, {"String", 15}, {"Bool", 10}, {"Int32", 9}, {"Uint32", 1}};
    EXPECT_EQ(kinds, expected);
}

TEST(EmbeddedTree, DeclarationOrderWithoutGrpc) {
    const auto& root = embedded();
    // A null node gives an empty list, so a missing path shows up as a list mismatch instead of a
    // null dereference.
    auto names = [](const TreeNode* n) {
        std::vector<std::string> out;
        if (n != nullptr)
            for (const auto& c : n->children) out.push_back(c.name);
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(names(&root), (V{"project", "logger", "msp", "navigation", "vision", "gpio"}));
    // The msp section lists no grpc member, even though the JSON defaults contain one.
    EXPECT_EQ(names(find(root, "msp")), (V{"ip", "port", "transport", "serial_port", "baudrate"}));
    EXPECT_EQ(names(find(root, "navigation")), (V{"global", "local", "command"}));
    EXPECT_EQ(names(find(root, "vision")), (V{"aruco", "blob", "camera"}));
    EXPECT_EQ(names(find(root, "navigation.global")), (V{"planner", "carrot", "smooth_path", "smoother", "goal_checker"}));
    EXPECT_EQ(names(find(root, "vision.blob.color")), (V{"name", "upper", "lower"}));
}

// Comments are found by a field's position in its message, not by its number, and a hidden
// field still takes its position.
TEST(EmbeddedTree, DescriptionsAndKinds) {
    struct Row {
        const char* path;
        const char* kind;
        const char* description;
    };
    // Descriptions are trimmed only at their ends. Backslash-quote pairs and doubled inner spaces
    // are kept exactly as written in the schema comments.
    const Row rows[] = {
        {"project", "message", "Метаданные проекта"},
        {"msp.ip", "String", "IP-адрес полетного контроллера. Используется для прямого TCP соединения с FC"},
        {"msp.port", "Int32", "TCP порт полетного контроллера. Стандартный порт MSP-over-TCP: 5760"},
        {"msp.serial_port", "String", "Путь к serial порту (например \"/dev/tty/ACM0\")"},
        {"msp.baudrate", "Uint32", "Скорость serial подключения"},
        {"navigation.global", "message", "Глобальный планировщик пути. Отвечает за построение маршрута от текущей позиции к цели"},
        {"navigation.global.smooth_path", "Bool", "Сглаживание построенного пути. При включении применяются фильтры из smoother"},
        {"navigation.global.planner", "String", "Алгоритм планирования пути. Доступные варианты: \\\"carrot\\\""},
        {"navigation.global.carrot.grid_resolution", "Float",
         "Разрешение сетки (м). Зарезервировано для будущих версий  (Feature: препядствия)"},
        {"vision.camera", "message", "Конфигурация контроллера камеры"},
        {"vision.camera.url", "String",
         "URL или индекс камеры. Примеры: \\\"0\\\" (USB камера), \\\"http://ip:port/stream\\\", \\\"rtsp://...\\\""},
        {"vision.blob.color", "message", "Список цветовых фильтров"},
        {"vision.blob.color.upper", "Int32", "Верхняя граница HSV диапазона [H, S, V]. H: 0-179, S: 0-255, V: 0-255"},
        {"gpio.port", "Int32", "Порт на котором находится ESP32 для работы с GPIO"},
    };
    for (const auto& row : rows) {
        const auto* node = find(embedded(), row.path);
        // ASSERT stops this test at the first missing path, before node is dereferenced.
        ASSERT_NE(node, nullptr) << row.path;
        EXPECT_EQ(node->kind, row.kind) << row.path;
        EXPECT_EQ(node->description, row.description) << row.path;
    }
}

// Only code points with the Unicode White_Space property are stripped, and only at the two ends.
// Inner newlines and blanks stay, as in "a\n b". Bytes that do not form valid UTF-8 never count as
// space.
TEST(TrimWhiteSpace, UnicodeWhiteSpaceAtBothEndsOnly) {
    struct Row {
        std::string_view in;
        std::string_view out;
    };
    const Row rows[] = {
        {" Метаданные проекта\n", "Метаданные проекта"},
        {"\t\v\f\r\n a\n b \n", "a\n b"},
        {"\u00a0\u2003x\u3000\u2028", "x"},
        {"\u0085x\u205f", "x"},
        {"   ", ""},
        {"", ""},
        {"x\u200by", "x\u200by"},    // a zero-width space is no White_Space
        {"\u200bx", "\u200bx"},
        {" \xff x \xfe ", "\xff x \xfe"},  // bytes that are no UTF-8 stay
        {"\xc2 x", "\xc2 x"},              // a cut-off sequence followed by a blank is not a blank
    };
    for (const auto& row : rows) EXPECT_EQ(zuv::cli::trim_white_space(row.in), row.out) << row.in;
}

// --- hand-made descriptor sets ---------------------------------------------------------------

struct Field {
    std::string name;
    // When type is empty, the field's type is left unset in the descriptor. An empty type_name is
    // likewise left unset.
    std::optional<Type> type;
    std::string type_name = {};
};

// Builds a descriptor set with another file placed before config.proto, so the build has to pick
// the file by name. tree() reads only set; file is used just while building.
struct Schema {
    pb::FileDescriptorSet set;
    pb::FileDescriptorProto* file;

    Schema() {
        set.add_file()->set_name("other.proto");
        file = set.add_file();
        file->set_name("config.proto");
        // Creates empty source information, so the "no source information" check passes unless a
        // test clears it.
        file->mutable_source_code_info();
    }
    // Appends a message with its fields in the given order and returns *this so calls can be
    // chained.
    Schema& message(const std::string& name, const std::vector<Field>& fields) {
        auto* m = file->add_message_type();
        m->set_name(name);
        for (const auto& f : fields) {
            auto* fd = m->add_field();
            fd->set_name(f.name);
            if (f.type) fd->set_type(*f.type);
            if (!f.type_name.empty()) fd->set_type_name(f.type_name);
        }
        return *this;
    }
    // Adds a source location with a leading comment. Paths use descriptor.proto field numbers: 4
    // is a file's message_type, 2 is a message's field and 6 is a file's service. So {4, 0, 2, 3}
    // is the fourth field of the first message.
    Schema& comment(std::vector<int> path, const std::string& text) {
        auto* loc = file->mutable_source_code_info()->add_location();
        for (int p : path) loc->add_path(p);
        loc->set_leading_comments(text);
        return *this;
    }
    // Serializes the set and passes its bytes to the same entry point that builds the embedded
    // tree.
    [[nodiscard]] zuv::core::Result<TreeNode> tree() const {
        const auto bytes = set.SerializeAsString();
        return config_tree({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    }
};

// Success maps to "(built)", so a row that expected an error shows a readable mismatch.
std::string failure(const zuv::core::Result<TreeNode>& r) { return r ? "(built)" : r.error().display(); }

// Several rows break more than one thing at once. The error they report shows which check runs
// first. For example, "no source information" also contains an unnamed message, yet reports the
// source-information error.
TEST(SchemaTree, FailuresInOrder) {
    struct Row {
        const char* what;
        std::function<std::string()> make;  // serialized set
        const char* error;
    };
    auto bytes = [](const Schema& s) { return s.set.SerializeAsString(); };
    const Row rows[] = {
        {"garbage", [] { return std::string("\x0a\xff\xff\xff", 4); }, "не удалось декодировать FileDescriptorSet"},
        {"no config.proto",
         [] {
             pb::FileDescriptorSet s;
             // The name only differs by a suffix, so the file lookup needs an exact match.
             s.add_file()->set_name("config.proto.bak");
             return s.SerializeAsString();
         },
         "config.proto не найден в дескрипторе"},
        {"no source information",
         [&] {
             Schema s;
             s.file->clear_source_code_info();
             s.file->add_message_type();  // an unnamed message is checked later
             return bytes(s);
         },
         "не удалось получить описание полей"},
        {"commented location with an empty path",
         [&] {
             Schema s;
             // A valid location comes before the one with the empty path, which shows that every
             // location is checked, not just the first.
             s.comment({4, 0, 2, 0}, " fine\n").comment({}, " root\n");
             s.file->add_message_type();
             return bytes(s);
         },
         "невозможно взять нулевой элемент конфигурации"},
        {"unnamed message",
         [&] {
             Schema s;
             s.message("Config", {});
             // The unnamed message follows a well-formed Config, so the name check covers each
             // message, not just the first.
             s.file->add_message_type();
             return bytes(s);
         },
         "не удалось взять имя сообщения"},
    };
    for (const auto& row : rows) {
        const auto b = row.make();
        const auto r = config_tree({reinterpret_cast<const std::uint8_t*>(b.data()), b.size()});
        EXPECT_EQ(failure(r), row.error) << row.what;
    }
}

// On a decode failure, the decoder's own error is kept as the cause, and its text is not empty.
TEST(SchemaTree, DecodeFailureKeepsTheDecodersCause) {
    const std::uint8_t bad[] = {0x0a, 0x05, 0x01};
    const auto r = config_tree(bad);
    ASSERT_FALSE(r);
    ASSERT_NE(r.error().source(), nullptr);
    EXPECT_FALSE(r.error().source()->display().empty());
}

// An empty path with only a trailing comment is not an error. Message-level paths, service paths
// and paths of five numbers do not set a field's description, so "a" stays empty.
TEST(SchemaTree, EmptyPathWithoutCommentAndOtherPathsAreIgnored) {
    Schema s;
    s.message("Config", {{"a", pb::FieldDescriptorProto::TYPE_STRING}});
    auto* loc = s.file->mutable_source_code_info()->add_location();  // empty path, no comment
    loc->set_trailing_comments(" trailing\n");
    s.comment({4, 0}, " message comment\n").comment({6, 0, 2, 0}, " method\n").comment({4, 0, 2, 0, 1}, " too deep\n");
    const auto r = s.tree();
    ASSERT_TRUE(r) << failure(r);
    ASSERT_EQ(r->children.size(), 1u);
    EXPECT_EQ(r->children[0].description, "");
}

TEST(SchemaTree, KindsByTypeNumber) {
    using F = pb::FieldDescriptorProto;
    // Each type maps to its name with the first letter capitalised. A field with no type set reads
    // as "Double".
    const std::pair<std::optional<Type>, const char*> rows[] = {
        {F::TYPE_DOUBLE, "Double"},     {F::TYPE_FLOAT, "Float"},       {F::TYPE_INT64, "Int64"},
        {F::TYPE_UINT64, "Uint64"},     {F::TYPE_INT32, "Int32"},       {F::TYPE_FIXED64, "Fixed64"},
        {F::TYPE_FIXED32, "Fixed32"},   {F::TYPE_BOOL, "Bool"},         {F::TYPE_STRING, "String"},
        {F::TYPE_GROUP, "Group"},       {F::TYPE_BYTES, "Bytes"},       {F::TYPE_UINT32, "Uint32"},
        {F::TYPE_ENUM, "Enum"},         {F::TYPE_SFIXED32, "Sfixed32"}, {F::TYPE_SFIXED64, "Sfixed64"},
        {F::TYPE_SINT32, "Sint32"},     {F::TYPE_SINT64, "Sint64"},     {std::nullopt, "Double"},
    };
    std::vector<Field> fields;
    // Fields are named f0 to f17 in table order, so each child can be matched to its row by index.
    for (std::size_t i = 0; i < std::size(rows); ++i) fields.push_back({fmt::format("f{}", i), rows[i].first});
    Schema s;
    s.message("Config", fields);
    const auto r = s.tree();
    ASSERT_TRUE(r) << failure(r);
    ASSERT_EQ(r->children.size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(r->children[i].kind, rows[i].second) << i;
        // Every scalar or enum field is a leaf, with no children.
        EXPECT_TRUE(r->children[i].children.empty());
    }
}

TEST(SchemaTree, UnknownTypeNumberReadsAsDouble) {
    Schema s;
    s.message("Config", {{"odd", pb::FieldDescriptorProto::TYPE_INT32}});
    auto bytes = s.set.SerializeAsString();
    // The field's type (field 5, varint) is its last byte pair: make it 19.
    const std::string int32_type("\x28\x05", 2);
    const auto at = bytes.rfind(int32_type);
    ASSERT_NE(at, std::string::npos);
    // 19 lies above descriptor.proto's highest type value, TYPE_SINT64 = 18. The parser accepts
    // it, and the tree shows it as "Double".
    bytes[at + 1] = 19;
    const auto r = config_tree({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    ASSERT_TRUE(r) << failure(r);
    EXPECT_EQ(r->children.at(0).kind, "Double");
}

// A type_name is resolved by its last dot-separated piece, so ".x.Inner", ".zuv.config.Inner" and
// "Inner" all reach Inner. Fields named grpc are dropped at every depth, so Grpc's host never
// appears. Comments go by index, counting the hidden field: {4,0,2,3} is tags. When two locations
// share a path, the later one wins. Trimming removes the leading newline and trailing blank but
// keeps "\n  " inside.
TEST(SchemaTree, MessagesByLastPieceCommentsByPositionGrpcHidden) {
    using F = pb::FieldDescriptorProto;
    Schema s;
    s.message("Config", {{"grpc", F::TYPE_MESSAGE, ".x.Inner"},
                         {"first", F::TYPE_MESSAGE, ".zuv.config.Inner"},
                         {"second", F::TYPE_MESSAGE, "Inner"},
                         {"tags", F::TYPE_STRING}})
        .message("Inner", {{"grpc", F::TYPE_MESSAGE, ".zuv.config.Grpc"}, {"value", F::TYPE_FLOAT}})
        .message("Grpc", {{"host", F::TYPE_STRING}})
        .comment({4, 0, 2, 0}, " hidden\n")
        .comment({4, 0, 2, 3}, " old\n")
        .comment({4, 0, 2, 3}, "\n  Tags\n  of it \n")
        .comment({4, 1, 2, 1}, " A value\n");
    const auto r = s.tree();
    ASSERT_TRUE(r) << failure(r);
    const TreeNode value{"value", "Float", "A value", {}};
    // The root's description is a fixed text, since no comment is attached to Config here.
    const TreeNode expected{"Config", "message", "Конфигурация",
                            {{"first", "message", "", {value}}, {"second", "message", "", {value}}, {"tags", "String", "Tags\n  of it", {}}}};
    EXPECT_EQ(*r, expected);
}

TEST(SchemaTree, LaterMessageOfTheSameNameWins) {
    using F = pb::FieldDescriptorProto;
    Schema s;
    // The second Config, message index 1, is the one used, and its comment is looked up at that
    // index.
    s.message("Config", {{"a", F::TYPE_STRING}}).message("Config", {{"b", F::TYPE_BOOL}}).comment({4, 1, 2, 0}, " b\n");
    const auto r = s.tree();
    ASSERT_TRUE(r) << failure(r);
    EXPECT_EQ(*r, (TreeNode{"Config", "message", "Конфигурация", {{"b", "Bool", "b", {}}}}));
}

// A schema the program never embeds still ends the build with an error instead of a crash or an
// endless expansion.
TEST(SchemaTree, BrokenReferencesFailInsteadOfRecursingForever) {
    using F = pb::FieldDescriptorProto;
    struct Row {
        const char* what;
        Schema schema;
        const char* error;
    };
    // Each Row copies its Schema, which works because tree() uses only set. In "cycle", Config
    // leads to A, A to B, and B back to Config. The error names Config, the message that was
    // reached a second time.
    Row rows[] = {
        {"no Config", Schema().message("Other", {}), "сообщение Config не найдено в config.proto"},
        {"unknown type", Schema().message("Config", {{"a", F::TYPE_MESSAGE, ".zuv.config.Missing"}}),
         "сообщение Missing не найдено в config.proto"},
        {"self", Schema().message("Config", {{"a", F::TYPE_MESSAGE, ".zuv.config.A"}}).message("A", {{"again", F::TYPE_MESSAGE, ".zuv.config.A"}}),
         "сообщение A содержит само себя"},
        {"cycle", Schema().message("Config", {{"a", F::TYPE_MESSAGE, "A"}}).message("A", {{"b", F::TYPE_MESSAGE, "B"}}).message("B", {{"c", F::TYPE_MESSAGE, "Config"}}),
         "сообщение Config содержит само себя"},
    };
    for (const auto& row : rows) EXPECT_EQ(failure(row.schema.tree()), row.error) << row.what;
}

}  // namespace
