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

// Races `main_task` against the first shutdown event that arrives after the race starts, and logs
// the outcome under the display name ("MSP", "CONFIG", ...):
//   success      -> info  "{name} сервис остановлен", success
//   error e      -> error "{name} ошибка {e}",        failure "{name} ошибка {e}"
//   shutdown ev  -> info  "{name} получен сигнал {ev}, graceful shutdown...", success
// The main task is started on the caller's executor only after the shutdown subscription is in
// place. A main task that loses is abandoned at its current wait point; the runtime's shutdown
// destroys it together with everything it spawned.
boost::asio::awaitable<RunResult> run_service(std::string display_name, MainTask main_task);

// A service's whole run on the calling thread: builds a runtime of two worker threads, runs
// `run_service` on it, blocks until that completes, shuts the runtime down (cancelling every task
// the service spawned and joining the workers) and only then returns. A runtime that cannot be
// built gives "Failed to create runtime {}" and the main task is never started. Called on a
// runtime's worker thread, it ends the process: that thread would deadlock.
RunResult run_service_blocking(std::string_view display_name, std::function<MainTask()> make_main_task);

}  // namespace zuv::core
