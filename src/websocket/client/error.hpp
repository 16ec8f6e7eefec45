#pragma once
// The texts of the WebSocket client's failures. The reader and the reconnection log them as they
// are, so their first words say which layer failed.

#include "core/error.hpp"

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <string_view>

namespace zuv::websocket::client {

// "IO error: {}" with the system's text; an operating-system error ends in " (os error N)".
core::Error io_error(const boost::system::error_code& ec);
core::Error io_error(std::string_view text);
// "URL error: {}".
core::Error url_error(std::string_view text);
// "WebSocket protocol error: {}".
core::Error protocol_error(std::string_view text);
// "HTTP error: {}", the opening handshake's answer was not 101.
core::Error http_error(std::string_view status_line);
// "Space limit exceeded: Message too long: {size} > {limit}".
core::Error too_long(std::uint64_t size, std::size_t limit);

// The text of an operating-system error as this project writes one: "{text} (os error {code})".
std::string os_error_text(int code);

}  // namespace zuv::websocket::client
