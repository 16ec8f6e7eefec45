#pragma once
// The simulators' event loop is an io_context run by a thread of its own; their public side,
// called from any thread, hands it steps with `run_on_loop`.

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <future>

namespace zuv::sim_common {

// Runs `f` on the loop's thread and waits for it. Never from the loop's own thread: it would wait
// for itself.
template <class F>
void run_on_loop(boost::asio::io_context& io, F f) {
    std::promise<void> done;
    boost::asio::post(io, [&] {
        f();
        done.set_value();
    });
    done.get_future().wait();
}

}  // namespace zuv::sim_common
