#pragma once
// The frame of the benchmarks' in-process servers: what they serve starts on one io_context run
// by two worker threads, as in a service, stays until standard input closes (the driving script
// holds it open), and is then destroyed on the loop before the workers stop.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <cstdio>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/error.hpp"

namespace zuv::bench {

// `start()` is a coroutine that answers core::Result<Running>; `started(io, running)` says so on
// standard output (and may spawn more work on `io`). A failed start is printed as
// "{what}: {error}" on standard error and gives status 1; otherwise 0 once standard input closes.
template <class Start, class Started>
int serve_until_stdin_closes(std::string_view what, Start start, Started started) {
    using Running = typename decltype(start())::value_type::value_type;
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::thread workers[2];
    for (auto& t : workers) t = std::thread([&io] { io.run(); });

    std::promise<core::Result<Running>> starting;
    boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> { starting.set_value(co_await start()); },
                          boost::asio::detached);
    auto running = starting.get_future().get();
    int status = 0;
    if (!running) {
        std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(what.size()), what.data(), running.error().display().c_str());
        status = 1;
    } else {
        started(io, *running);
        std::fflush(stdout);
        std::string ignored;
        while (std::getline(std::cin, ignored)) {
        }
    }
    std::optional<Running> gone;
    if (running) gone.emplace(std::move(*running));
    boost::asio::post(io, [&gone] { gone.reset(); });
    work.reset();
    io.stop();
    for (auto& t : workers) t.join();
    return status;
}

}  // namespace zuv::bench
