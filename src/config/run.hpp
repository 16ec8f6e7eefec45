#pragma once
// The configuration service's main task: permission from the observer, then the configuration
// and logging, then ConfigService on its fixed address until the server stops.

#include "core/addresses.hpp"
#include "core/error.hpp"

#include <boost/asio/awaitable.hpp>

namespace zuv::config {

boost::asio::awaitable<core::Result<void>> run(core::ServiceAddrs addrs);

}  // namespace zuv::config
