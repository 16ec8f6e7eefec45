#pragma once
// The observer service's body: the registry and the drone state, the first promotion, the
// telemetry task, and ObserverService served on the observer's address.

#include "core/addresses.hpp"
#include "core/error.hpp"

#include <boost/asio/awaitable.hpp>

namespace zuv::observer {

inline constexpr const char* kLogTarget = "zuv_api_observer";

// Ends only with the server's error ("transport error" when the address cannot be bound), or
// when the server is stopped; otherwise it runs until it is dropped.
boost::asio::awaitable<core::Result<void>> run(core::ServiceAddrs addrs);

}  // namespace zuv::observer
