#include "gateway/origin.hpp"

#include <cstddef>

namespace zuv::gateway {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool equals_ignore_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Only `a` is lowered, so `b` must already be lowercase; for example "LocalHost" matches
        // "localhost".
        const char x = (a[i] >= 'A' && a[i] <= 'Z') ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        if (x != b[i]) return false;
    }
    return true;
}

// Four decimal parts 0..255 without leading zeros, the first 127.
bool is_loopback_ipv4(std::string_view host) {
    int parts = 0;
    std::size_t i = 0;
    while (parts < 4) {
        const std::size_t start = i;
        unsigned value = 0;
        while (i < host.size() && is_digit(host[i]) && i - start < 3) value = value * 10 + static_cast<unsigned>(host[i++] - '0');
        const std::size_t len = i - start;
        if (len == 0 || value > 255 || (len > 1 && host[start] == '0')) return false;
        if (parts == 0 && value != 127) return false;
        ++parts;
        if (parts < 4) {
            if (i >= host.size() || host[i] != '.') return false;
            ++i;
        }
    }
    return i == host.size();
}

// host [":" 1*5DIGIT]
bool loopback_authority(std::string_view authority, bool any_case_name) {
    std::string_view host = authority;
    // A bracketed address without a port ends with ']', so its inner colons are never taken for a
    // port separator, while "[::1]:8080" splits at its last colon.
    if (const auto colon = authority.rfind(':'); colon != std::string_view::npos && !authority.ends_with(']')) {
        const auto port = authority.substr(colon + 1);
        if (port.empty() || port.size() > 5) return false;
        for (const char c : port) {
            if (!is_digit(c)) return false;
        }
        host = authority.substr(0, colon);
    }
    if (host == "[::1]") return true;
    if (any_case_name ? equals_ignore_case(host, "localhost") : host == "localhost") return true;
    return is_loopback_ipv4(host);
}

}  // namespace

bool allow_origin(std::string_view origin) {
    constexpr std::string_view scheme = "http://";
    if (!origin.starts_with(scheme)) return false;
    return loopback_authority(origin.substr(scheme.size()), false);
}

bool host_allowed(std::string_view host) { return loopback_authority(host, true); }

}  // namespace zuv::gateway
