/*
 * Converts between numeric IP socket addresses written as text and a sockaddr_storage plus its
 * length. Parsing picks IPv6 when the text starts with '[' and IPv4 otherwise, fills the matching
 * structure in network byte order and records its size. port() and to_string() read it back,
 * treating any family other than AF_INET as IPv6.
 */
#include "msp/transmitters/socket_address.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <charconv>
#include <cstring>

namespace zuv::msp::transmitters {
namespace {

// Accepts one to five ASCII digits only, so signs, spaces and an empty port fail before
// conversion, and five digits cannot overflow unsigned; "65535" passes while "65536" and "99999"
// fail the range check.
bool parse_port(std::string_view text, std::uint16_t& port) {
    if (text.empty() || text.size() > 5) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    unsigned value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    if (value > 65535) return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

}  // namespace

std::uint16_t SocketAddress::port() const {
    if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
}

std::string SocketAddress::to_string() const {
    char host[INET6_ADDRSTRLEN] = {};
    if (family() == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, host, sizeof host);
        return fmt::format("{}:{}", host, port());
    }
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, port());
}

core::Result<SocketAddress> parse_socket_address(std::string_view text) {
    const auto invalid = [] { return core::fail("invalid socket address syntax"); };
    SocketAddress address;
    std::string host;
    std::uint16_t port = 0;
    // The bracketed form needs ']' directly followed by ':' and a port: "[::1]" and "[::1]x80"
    // fail here, and "[::1]:" fails in parse_port.
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return invalid();
        host.assign(text.substr(1, close - 1));
        if (!parse_port(text.substr(close + 2), port)) return invalid();
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
        if (inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) != 1) return invalid();
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        address.length = sizeof(sockaddr_in6);
        return address;
    }
    // The last colon splits host from port, so an unbracketed IPv6 text like "::1:80" gives the
    // host "::1", which inet_pton then rejects as IPv4.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return invalid();
    host.assign(text.substr(0, colon));
    if (!parse_port(text.substr(colon + 1), port)) return invalid();
    auto* in4 = reinterpret_cast<sockaddr_in*>(&address.storage);
    if (inet_pton(AF_INET, host.c_str(), &in4->sin_addr) != 1) return invalid();
    in4->sin_family = AF_INET;
    in4->sin_port = htons(port);
    address.length = sizeof(sockaddr_in);
    return address;
}

}  // namespace zuv::msp::transmitters
