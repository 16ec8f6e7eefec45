// The configuration load on arbitrary config.toml text: the TOML adapter and the mapping onto the
// configuration. Besides the sanitizers' checks: a refusal always has its text, and what loads
// maps back to a value tree. Text that is not UTF-8 never reaches the parser (the file read
// refuses it), so it is skipped here too.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/loader.hpp"
#include "config/mapping.hpp"
#include "proto/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!zuv::proto::is_utf8(text)) return 0;
    auto loaded = zuv::config::load_config_text(text, "config.toml TOML file", std::nullopt);
    if (!loaded) {
        if (loaded.error().empty()) std::abort();
        return 0;
    }
    (void)zuv::config::to_config_value(*loaded);
    return 0;
}
