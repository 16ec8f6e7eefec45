/*
 * Builds the configuration by turning the model's built-in default message into a value tree,
 * laying the parsed TOML file over it, and mapping the merged tree back into a Config message.
 * try_load_config finds and reads the file, and load_config_text merges and maps, building error
 * texts that name the failing key and the layer its value came from. load_config turns any failure
 * into the model's default. A warning raised while the logger would drop it goes into a
 * process-wide, mutex-guarded list that log_held_warnings empties once logging is set up.
 */
#include "config/loader.hpp"

#include "config/mapping.hpp"
#include "config/toml_reader.hpp"
#include "core/log.hpp"
#include "proto/debug_text.hpp"
#include "proto/utf8.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>
#include <system_error>

namespace zuv::config {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view log_target = "zuv_api_config::loader";
// How the layers are named in error texts.
constexpr std::string_view defaults_layer_name = "zuv_api_proto::config::Config";
constexpr std::string_view file_layer_name = "TOML file";

// The text ends in a newline, so the " in <layer>" that callers append starts a line of its own.
std::string os_error(int code) { return std::error_code(code, std::generic_category()).message() + " (os error " + std::to_string(code) + ")\n"; }

// The whole file as text, or the read failure's message.
std::expected<std::string, std::string> read_file(const fs::path& path) {
    // O_CLOEXEC keeps the descriptor from passing into programs started with exec.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error(errno));
    std::string text;
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            // A read cut short by a signal is retried, not reported.
            if (errno == EINTR) continue;
            // errno is saved first because close may overwrite it.
            const int code = errno;
            ::close(fd);
            return std::unexpected(os_error(code));
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // The whole text is checked here because load_config_text assumes valid UTF-8.
    if (!proto::is_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8\n"));
    return text;
}

// Warnings of loads made while the logger would have dropped them; a few are enough to tell.
constexpr std::size_t max_held_warnings = 8;
struct HeldWarnings {
    std::mutex mutex;
    std::vector<std::string> texts;
};
// A function-local static is built on first use with thread-safe initialisation, so loads on any
// thread share one list.
HeldWarnings& held_warnings() {
    static HeldWarnings held;
    return held;
}

// The path is joined after "default" and quoted: {"msp", "port"} becomes default.msp.port, passed
// to debug_quoted.
std::string key_path(const std::vector<std::string>& path) {
    std::string joined = "default";
    for (const auto& segment : path) joined += "." + segment;
    return proto::debug_quoted(joined);
}

}  // namespace

std::expected<Config, std::string> try_load_config(const fs::path& working_dir, std::optional<DroneModel> model) {
    // An empty directory means the working directory is unknown, and then no file is looked for.
    const auto file = working_dir.empty() ? std::nullopt : find_config_file(working_dir);
    if (!file) return load_config_text(std::nullopt, "", model);
    const std::string file_layer = display_path(*file, working_dir) + " " + std::string(file_layer_name);
    auto text = read_file(*file);
    if (!text) return std::unexpected(text.error() + " in " + file_layer);
    return load_config_text(*text, file_layer, model);
}

std::expected<Config, std::string> load_config_text(std::optional<std::string_view> text, std::string_view file_layer,
                                                    std::optional<DroneModel> model) {
    Value tree = to_config_value(model_default(model));
    if (text) {
        // Computed once, on the first load that has file text, since Config's descriptor never
        // changes.
        static const std::size_t max_depth = key_depth(*Config::descriptor());
        auto layer = parse_toml(*text, max_depth);
        if (!layer) return std::unexpected(layer.error() + " in " + std::string(file_layer));
        merge_into(tree, std::move(*layer));
    }
    Config config;
    if (auto read = from_config_value(tree, config); !read) {
        const auto& e = read.error();
        std::string text = e.text();
        if (!e.path.empty()) text += " for key " + key_path(e.path);
        // The failing value's origin picks the layer to blame: a value taken from the file names
        // the file, any other names the defaults.
        text += " in " + std::string(e.origin == Origin::file ? file_layer : defaults_layer_name);
        return std::unexpected(std::move(text));
    }
    return config;
}

Config load_config(std::optional<DroneModel> model) {
    std::error_code ec;
    const fs::path working_dir = fs::current_path(ec);  // unknown: no file
    auto loaded = try_load_config(ec ? fs::path() : working_dir, model);
    if (loaded) return std::move(*loaded);
    if (core::log::enabled(core::log::Level::warn, log_target)) {
        core::log::warn(log_target, "Ошибка загрузки конфигурации: {}", loaded.error());
    } else {
        auto& held = held_warnings();
        const std::lock_guard lock(held.mutex);
        // Loads beyond the eighth held warning are dropped silently.
        if (held.texts.size() < max_held_warnings) held.texts.push_back(std::move(loaded.error()));
    }
    return model_default(model);
}

void log_held_warnings() {
    std::vector<std::string> texts;
    {
        auto& held = held_warnings();
        const std::lock_guard lock(held.mutex);
        // The list is swapped out under the lock so the logging itself runs without holding it,
        // and each text is written once.
        texts.swap(held.texts);
    }
    for (const auto& text : texts) core::log::warn(log_target, "Ошибка загрузки конфигурации: {}", text);
}

}  // namespace zuv::config
