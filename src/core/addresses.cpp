/*
 * Formats a TCP endpoint as address and port, bracketing IPv6 addresses so the port's colon stays
 * unambiguous.
 */
#include "core/addresses.hpp"

#include <fmt/format.h>

namespace zuv::core {

std::string endpoint_text(const boost::asio::ip::tcp::endpoint& ep) {
    const auto addr = ep.address();
    if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
    return fmt::format("{}:{}", addr.to_string(), ep.port());
}

}  // namespace zuv::core
