#pragma once
// Between configuration messages and the value tree. One set of rules serves every message of
// the configuration schema; the message descriptors supply names, declaration order and types.
//
// Reading takes a table by key (exact, case-sensitive field names; other keys are passed over)
// or a list by position (declaration order); fields nothing supplies keep their zero values.
// Writing produces one entry per field with the field's exact number kind.

#include "config/value.hpp"

#include <google/protobuf/message.h>

#include <expected>
#include <string>
#include <vector>

namespace zuv::config {

struct MappingError {
    enum class Kind : std::uint8_t { invalid_type, invalid_value };
    Kind kind = Kind::invalid_type;
    std::string found;              // describe() of the failing value
    std::string expected;           // "i32", "a sequence", "struct MspConfig", ...
    std::vector<std::string> path;  // keys and list positions, outermost first
    Origin origin = Origin::file;

    // "invalid type: found {}, expected {}" or "invalid value {}, expected {}".
    [[nodiscard]] std::string text() const;
};

// Writes a message as a dictionary with one entry per declared field. Cannot fail.
Value to_config_value(const google::protobuf::Message& message);

// Reads `value` into `out`, which must hold zero values (a freshly made message). On failure
// `out` holds a partial result that the caller discards.
std::expected<void, MappingError> from_config_value(const Value& value, google::protobuf::Message& out);

// The deepest key path that reaches a field of the message (a table key per level, map keys
// included): deeper keys can name nothing.
std::size_t key_depth(const google::protobuf::Descriptor& descriptor);

// "struct " followed by the message's name: what an invalid-type error expects of a message.
std::string expecting_text(const google::protobuf::Descriptor& descriptor);

}  // namespace zuv::config
