/*
 * Finds config.toml by walking up from a directory, and shortens a path for display when a
 * relative form is shorter.
 */
#include "config/loader.hpp"

#include <sys/stat.h>

#include <iterator>

namespace zuv::config {

namespace fs = std::filesystem;

std::optional<fs::path> find_config_file(const fs::path& dir) {
    fs::path current = dir;
    while (true) {
        fs::path candidate = current / "config.toml";
        struct stat st {};
        // stat follows symlinks, so a link to a regular file counts, but a directory named
        // config.toml does not.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
        if (!current.has_relative_path()) return std::nullopt;  // a root has no parent
        current = current.parent_path();
    }
}

std::string display_path(const fs::path& file, const fs::path& working_dir) {
    const fs::path relative = file.lexically_relative(working_dir);
    const auto count = [](const fs::path& p) { return std::distance(p.begin(), p.end()); };
    // The relative form is used only when it has fewer components; "../x/config.toml" is not
    // shorter than "/w/config.toml".
    if (!relative.empty() && count(relative) < count(file)) return relative.string();
    return file.string();
}

}  // namespace zuv::config
