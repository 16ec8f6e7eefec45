#pragma once
// The client side of the opening handshake: the camera URL, the request bytes and the check of
// the answer. The request carries exactly Host, Connection, Upgrade, Sec-WebSocket-Version and
// Sec-WebSocket-Key, in that order and case; of the answer only the status and the accept key count.

#include "core/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace zuv::websocket::client {

struct Target {
    std::string host;       // for resolution, without IPv6 brackets
    std::uint16_t port = 80;
    std::string authority;  // the Host header: the URL's authority without user information
    std::string resource;   // path and query, "/" when the URL has no path
};

// Only "ws" URLs connect; "wss" is refused (no TLS here), as is every other scheme.
core::Result<Target> parse_url(std::string_view url);

// 16 random bytes in Base64.
std::string new_key();
// Base64 of the SHA-1 of the key and the protocol's GUID.
std::string accept_key(std::string_view key);

std::string handshake_request(const Target& target, std::string_view key);

// Longest answer head read before the handshake is given up.
inline constexpr std::size_t kMaxAnswerHead = 16384;

// `head` is the answer up to and including its blank line: it must be status 101 carrying
// Sec-WebSocket-Accept for `key`.
core::Result<void> check_answer(std::string_view head, std::string_view key);

}  // namespace zuv::websocket::client
