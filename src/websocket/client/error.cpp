/*
 * Builds the client's error values, each text opening with the layer that failed. An
 * operating-system code is rendered as the generic category's text followed by its number.
 */
#include "websocket/client/error.hpp"

#include <fmt/format.h>

#include <system_error>

namespace zuv::websocket::client {

std::string os_error_text(int code) {
    return fmt::format("{} (os error {})", std::error_code(code, std::generic_category()).message(), code);
}

core::Error io_error(const boost::system::error_code& ec) {
    // Only system-category codes count as operating-system errors and gain the " (os error N)"
    // ending; codes of any other category keep their own message.
    if (ec.category() == boost::system::system_category()) return io_error(os_error_text(ec.value()));
    return io_error(ec.message());
}

core::Error io_error(std::string_view text) { return core::Error(fmt::format("IO error: {}", text)); }
core::Error url_error(std::string_view text) { return core::Error(fmt::format("URL error: {}", text)); }
core::Error protocol_error(std::string_view text) { return core::Error(fmt::format("WebSocket protocol error: {}", text)); }
core::Error http_error(std::string_view status_line) { return core::Error(fmt::format("HTTP error: {}", status_line)); }

core::Error too_long(std::uint64_t size, std::size_t limit) {
    return core::Error(fmt::format("Space limit exceeded: Message too long: {} > {}", size, limit));
}

}  // namespace zuv::websocket::client
