#pragma once
// Test support: a scratch directory tree, and a field of a configuration read by its dotted path.

#include "config.pb.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace zuv::config::testing {

// A fresh directory under the system's temporary directory, removed with the object.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    // Writes `text` to `relative` (directories created as needed) and returns the full path.
    std::filesystem::path write(const std::filesystem::path& relative, std::string_view text) const;

private:
    std::filesystem::path path_;
};

// The field at a dotted path ("msp.grpc.port", "vision.blob.color.0.upper") as text: strings
// quoted, floats as the shortest text of the 32-bit value, lists as [a, b], a sub-message as
// "present" or "absent".
std::string field_text(const google::protobuf::Message& root, std::string_view path);

}  // namespace zuv::config::testing
