/*
 * Test helpers for the config tests. ScratchDir makes a private temporary directory with mkdtemp
 * and deletes it recursively when the object is destroyed. field_text uses protobuf reflection to
 * walk a message along a dot-separated path, one segment at a time, and renders the field it
 * reaches as one comparable string. Under a repeated message field, the next segment is read as a
 * decimal element index. scalar_text formats a single value, using float_text for floats. A path
 * that cannot be resolved comes back as text ("no field ...", "absent", "no element") instead of
 * throwing, so each test compares just one string.
 */
#include "support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <charconv>
#include <cstdlib>
#include <fstream>

namespace zuv::config::testing {

namespace fs = std::filesystem;
namespace pb = google::protobuf;
using FD = pb::FieldDescriptor;

ScratchDir::ScratchDir() {
    // mkdtemp overwrites the six X's in place, which is why the pattern lives in a writable
    // std::string.
    std::string pattern = (fs::temp_directory_path() / "zuv-config-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    // canonical resolves symlinks in the temporary path, so path_ is absolute and free of links.
    path_ = fs::canonical(pattern);
}

ScratchDir::~ScratchDir() {
    // Uses the error_code overload so the destructor never throws when removal fails.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

fs::path ScratchDir::write(const fs::path& relative, std::string_view text) const {
    const fs::path full = path_ / relative;
    // Creates every missing parent, so writing "a/b/config.toml" also creates a and a/b.
    fs::create_directories(full.parent_path());
    // Truncation makes a second write to the same relative path replace the old content. Binary
    // mode keeps newlines byte for byte.
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    return full;
}

namespace {

std::string float_text(float f) {
    char buffer[64];
    // Without a precision, to_chars writes the shortest text that reads back as the same float, so
    // 0.1f becomes "0.1" and not "0.100000001". The error code is ignored because 64 bytes always
    // fit a float.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, f);
    return std::string(buffer, end);
}

// An index of -1 reads the singular field, and an index of 0 or more reads that element of a
// repeated field. Any cpp type not listed (int64, double, enum, message) is rendered as "?".
std::string scalar_text(const pb::Message& msg, const FD& field, int index) {
    const auto* r = msg.GetReflection();
    const bool rep = index >= 0;
    switch (field.cpp_type()) {
        // The string is wrapped in double quotes with no escaping, so an empty string renders as
        // "".
        case FD::CPPTYPE_STRING: return fmt::format("\"{}\"", rep ? r->GetRepeatedString(msg, &field, index) : r->GetString(msg, &field));
        case FD::CPPTYPE_BOOL: return (rep ? r->GetRepeatedBool(msg, &field, index) : r->GetBool(msg, &field)) ? "true" : "false";
        case FD::CPPTYPE_INT32: return std::to_string(rep ? r->GetRepeatedInt32(msg, &field, index) : r->GetInt32(msg, &field));
        case FD::CPPTYPE_UINT32: return std::to_string(rep ? r->GetRepeatedUInt32(msg, &field, index) : r->GetUInt32(msg, &field));
        case FD::CPPTYPE_FLOAT: return float_text(rep ? r->GetRepeatedFloat(msg, &field, index) : r->GetFloat(msg, &field));
        default: return "?";
    }
}

}  // namespace

std::string field_text(const pb::Message& root, std::string_view path) {
    const pb::Message* msg = &root;
    while (true) {
        const auto dot = path.find('.');
        // When there is no dot, substr(0, npos) takes the rest of the path as the last segment.
        const auto* field = msg->GetDescriptor()->FindFieldByName(std::string(path.substr(0, dot)));
        if (field == nullptr) return "no field " + std::string(path.substr(0, dot));
        const auto* r = msg->GetReflection();
        if (dot == std::string_view::npos) {
            if (field->is_repeated()) {
                // A repeated message field at the end of the path renders only its count, for
                // example "2 elements".
                if (field->cpp_type() == FD::CPPTYPE_MESSAGE) return fmt::format("{} elements", r->FieldSize(*msg, field));
                std::string out = "[";
                // Scalar lists render as "[1, 2, 3, 4]", and an empty list as "[]".
                for (int i = 0; i < r->FieldSize(*msg, field); ++i) out += (i ? ", " : "") + scalar_text(*msg, *field, i);
                return out + "]";
            }
            // A singular sub-message at the end of the path reports only whether it is set.
            if (field->cpp_type() == FD::CPPTYPE_MESSAGE) return r->HasField(*msg, field) ? "present" : "absent";
            return scalar_text(*msg, *field, -1);
        }
        path.remove_prefix(dot + 1);
        // Example: for "vision.blob.color.0.upper", after color the path is "0.upper", so end is
        // 1, index is 0, and the walk continues with "upper".
        if (field->is_repeated()) {
            const auto end = path.find('.');
            int index = 0;
            // Parsing stops at the first non-digit. If no digit can be read at all, index stays 0.
            std::from_chars(path.data(), path.data() + std::min(end, path.size()), index);
            // An index at or past the element count stops the walk with "no element".
            if (index >= r->FieldSize(*msg, field)) return "no element";
            msg = &r->GetRepeatedMessage(*msg, field, index);
            // A path that ends in an index reports that the element exists.
            if (end == std::string_view::npos) return "present";
            path.remove_prefix(end + 1);
        } else {
            // An unset sub-message ends the walk, so its fields are never read as defaults.
            if (!r->HasField(*msg, field)) return "absent";
            msg = &r->GetMessage(*msg, field);
        }
    }
}

}  // namespace zuv::config::testing
