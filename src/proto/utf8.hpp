#pragma once

#include <cstddef>
#include <string_view>

namespace zuv::proto {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::string_view s);

}  // namespace zuv::proto
