#pragma once
// IP socket addresses written as text: "192.0.2.1:5760" or "[::1]:5760". Names are never resolved.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace zuv::msp::transmitters {

struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;

    int family() const { return storage.ss_family; }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
    std::uint16_t port() const;
    // The canonical text, e.g. "127.0.0.1:5760" or "[::1]:5760".
    std::string to_string() const;
};

// Fails with "invalid socket address syntax" for anything but an IPv4 address and port or a
// bracketed IPv6 address and port.
core::Result<SocketAddress> parse_socket_address(std::string_view text);

}  // namespace zuv::msp::transmitters
