#pragma once
// Runs one service: its main task raced against the process's shutdown events.

#include "core/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace zuv::core {

// Success, or the failure text that the service function raises.
using RunResult = std::expected<void, std::string>;
using MainTask = boost::asio::awaitable<Result<void>>;

inline constexpr std::string_view runner_log_target = "zuv_api_core::zuv_api_core";

// A service's whole run on the calling thread: builds a runtime of two worker threads, races
// `main_task` on it against the process's shutdown events, blocks until the race is decided, shuts
// the runtime down (cancelling every task the service spawned and joining the workers) and only
// then returns. The outcome is logged under the display name ("MSP", "CONFIG", ...):
//   success      -> info  "{name} сервис остановлен", success
//   error e      -> error "{name} ошибка {e}",        failure "{name} ошибка {e}"
//   shutdown ev  -> info  "{name} получен сигнал {ev}, graceful shutdown...", success
// The call is subscribed to the shutdown events from its start to its return, teardown included:
// an event that comes before the main task has started means it never starts, and one that comes
// during the teardown changes nothing. A shutdown signal sent to the calling thread itself counts
// too, also one that waited for the call because the thread blocks it. A main task that ends after
// the call has received an event lost the race to it, whatever its result: it may have failed only
// because its peers are stopping on the same event. On a thread that blocks the shutdown signals
// (the program hands them to it, as the launcher does), a main task that fails after the program
// has heard of an event that this call has not received yet waits up to 2 s for it: a service that
// its program is stopping ends as stopped. A main task that loses is abandoned at its
// current wait point; the runtime's shutdown destroys it together with everything it spawned.
// A runtime that cannot be built gives "Failed to create runtime {}" and the main task is never
// started. Called on a runtime's worker thread, it ends the process: that thread would deadlock.
RunResult run_service_blocking(std::string_view display_name, std::function<MainTask()> make_main_task);

}  // namespace zuv::core
