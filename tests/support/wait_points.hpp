#pragma once
// A task dropped at each of its wait points in turn, as a service's runtime drops its main task
// when the service is stopped at any moment of its start. The sanitizers are the verdict: whatever
// the task owns (a thread, a socket, a timer) must end cleanly there, and nothing may be handed to
// the runtime once it is gone.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <iterator>

namespace zuv::test_support {

struct WaitPoints {
    int runs = 0;        // runtimes dropped
    bool reached = false;  // a run got as far as `reached` asks
    bool ended = false;    // the task ended by itself before that
};

// For k = 0, 1, 2, ...: a fresh runtime of one thread runs `make_task()` for k of its handlers, then
// is destroyed with the task pending. Stops after the first run in which the task has got as far
// as `reached()` says, or has ended, or after `max_runs`. A run whose next handler does not come
// within `stall` is dropped there too. `reached()` is asked before the runtime goes, so it may look
// at what the task has opened (a listening port).
template <typename Task>
WaitPoints drop_at_each_wait_point(const std::function<Task()>& make_task, const std::function<bool()>& reached,
                                   int max_runs = 3000, std::chrono::seconds stall = std::chrono::seconds(20)) {
    WaitPoints result;
    for (int k = 0; k < max_runs; ++k) {
        bool ended = false;
        bool got_there = false;
        {
            boost::asio::io_context runtime(1);
            boost::asio::co_spawn(runtime, make_task(), [&ended](std::exception_ptr, auto&&...) { ended = true; });
            for (int step = 0; step < k && !ended && !(got_there = reached()); ++step) {
                if (runtime.run_one_for(stall) == 0) break;
            }
            got_there = got_there || reached();
        }
        ++result.runs;
        if (got_there) {
            result.reached = true;
            return result;
        }
        if (ended) {
            result.ended = true;
            return result;
        }
    }
    return result;
}

// The threads running in this process now: one that a task left behind would still count.
inline std::size_t threads_of_this_process() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                                  std::filesystem::directory_iterator()));
}

// Whether something listens at `endpoint`: a task's server left behind would still be there.
inline bool listening(const boost::asio::ip::tcp::endpoint& endpoint) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket probe(io);
    boost::system::error_code ec;
    probe.connect(endpoint, ec);
    return !ec;
}

}  // namespace zuv::test_support
