/*
 * Implements the client's opening handshake with OpenSSL's Base64, random and SHA-1 routines.
 * parse_url gives the host to resolve, the Host header and the request target. new_key makes the
 * key that handshake_request sends, and check_answer needs that same key to recompute accept_key
 * and compare it with the server's header. If the random source or SHA-1 fails, the process aborts
 * instead of returning an error.
 */
#include "websocket/client/handshake.hpp"

#include "websocket/client/error.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>

namespace zuv::websocket::client {

namespace {

constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::string base64(const unsigned char* data, std::size_t size) {
    // EVP_EncodeBlock writes 4 characters per started group of 3 bytes, and its count trims the
    // string: 16 key bytes give 24 characters and a 20-byte SHA-1 gives 28.
    std::string out(4 * ((size + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Lowers ASCII letters only, whatever the locale; used for the scheme and for header names.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

}  // namespace

core::Result<Target> parse_url(std::string_view url) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::unexpected(url_error("relative URL without a base"));
    std::string scheme(url.substr(0, colon));
    std::ranges::transform(scheme, scheme.begin(), lower);
    if (scheme == "wss") return std::unexpected(url_error("TLS support not compiled in"));
    if (scheme != "ws") return std::unexpected(url_error("URL scheme not supported"));

    std::string_view rest = url.substr(colon + 1);
    if (!rest.starts_with("//")) return std::unexpected(url_error("No host name in the URL"));
    rest.remove_prefix(2);
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    const auto path_at = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, path_at);
    std::string_view resource = path_at == std::string_view::npos ? std::string_view{} : rest.substr(path_at);
    // User information is cut at the last '@', so neither the Host header nor resolution sees it.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

    Target t;
    t.authority = std::string(authority);
    std::string_view host = authority;
    std::string_view port;
    // Only a bracketed host may contain colons. "[::1]:9000" keeps its brackets in authority,
    // gives the host "::1" and the port 9000.
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::unexpected(url_error("invalid IPv6 address"));
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::unexpected(url_error("invalid IPv6 address"));
            port = after.substr(1);
        }
    } else if (const auto c = authority.rfind(':'); c != std::string_view::npos) {
        host = authority.substr(0, c);
        port = authority.substr(c + 1);
    }
    // Catches authorities such as ":80" and "[]".
    if (host.empty()) return std::unexpected(url_error("No host name in the URL"));
    t.host = std::string(host);
    if (!port.empty()) {
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (ec != std::errc{} || end != port.data() + port.size() || value > 65535)
            return std::unexpected(url_error("invalid port number"));
        t.port = static_cast<std::uint16_t>(value);
    }
    // A URL without a path asks for "/", its query kept.
    if (resource.empty() || resource.front() == '?') t.resource.push_back('/');
    t.resource.append(resource);
    return t;
}

std::string new_key() {
    std::array<unsigned char, 16> raw{};
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
        // The system's random source failing is not something to carry on from.
        fmt::print(stderr, "websocket: no random bytes for the handshake key\n");
        std::abort();
    }
    return base64(raw.data(), raw.size());
}

std::string accept_key(std::string_view key) {
    std::string input(key);
    // The key is appended in its Base64 text, not decoded.
    input.append(kGuid);
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    if (EVP_Digest(input.data(), input.size(), digest.data(), &size, EVP_sha1(), nullptr) != 1) {
        fmt::print(stderr, "websocket: SHA-1 is not available\n");
        std::abort();
    }
    // size is the digest's real length, 20 for SHA-1, not the array's length.
    return base64(digest.data(), size);
}

std::string handshake_request(const Target& target, std::string_view key) {
    return fmt::format(
        "GET {} HTTP/1.1\r\nHost: {}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Key: {}\r\n\r\n",
        target.resource, target.authority, key);
}

core::Result<void> check_answer(std::string_view head, std::string_view key) {
    // Without a CRLF, the whole head is treated as the status line and no header lines remain.
    const auto line_end = head.find("\r\n");
    const std::string_view status_line = head.substr(0, line_end);
    if (!status_line.starts_with("HTTP/1.")) return std::unexpected(protocol_error("the answer is not HTTP/1.x"));
    const auto first_space = status_line.find(' ');
    const std::string_view status =
        first_space == std::string_view::npos ? std::string_view{} : trim(status_line.substr(first_space + 1));
    // Accepts "101" alone or "101" followed by a space; "1010" fails. The error shows the status
    // text, or the whole line when nothing follows the version.
    if (!status.starts_with("101") || (status.size() > 3 && status[3] != ' '))
        return std::unexpected(http_error(status.empty() ? status_line : status));

    std::string_view rest = line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 2);
    const std::string expected = accept_key(key);
    while (!rest.empty()) {
        const auto end = rest.find("\r\n");
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        // Names match in any case. Only the first Sec-WebSocket-Accept counts: a wrong value ends
        // the search rather than looking for another.
        if (iequals(trim(line.substr(0, colon)), "Sec-WebSocket-Accept")) {
            if (trim(line.substr(colon + 1)) == expected) return {};
            break;
        }
    }
    return std::unexpected(protocol_error("Key mismatch in \"Sec-WebSocket-Accept\" header"));
}

}  // namespace zuv::websocket::client
