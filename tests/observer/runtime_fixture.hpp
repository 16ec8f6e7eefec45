#pragma once
// A two-thread runtime like a service's, and a bounded wait for a condition.

#include "support/eventually.hpp"
#include "support/test_runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zuv::observer::testing_support {

using zuv::test_support::eventually;
using zuv::test_support::Runtime;

}  // namespace zuv::observer::testing_support
