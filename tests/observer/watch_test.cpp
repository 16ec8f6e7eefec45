/*
 * Tests a single-value broadcast channel: make_watch returns a sender and a receiver, send
 * replaces the one stored value, and each receiver keeps track of whether it has seen the current
 * value. changed() completes once its receiver has an unseen value and leaves that value marked
 * seen; borrow_and_update reads the value and marks it seen; copies and subscribe() fix what a new
 * receiver counts as seen. Each test drives its coroutines on an io_context by hand with
 * run_until, covering sends made before a wait, sends merged into the latest value, cancelled
 * waits, and sends from another thread.
 */
#include "core/watch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace zuv::core {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// Runs the io_context until `done` or a bound of wall time.
void run_until(asio::io_context& io, const std::atomic<bool>& done, std::chrono::milliseconds bound = 5s) {
    // A wall-clock bound, so a receiver that never wakes fails its test instead of hanging it.
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!done && std::chrono::steady_clock::now() < until) {
        io.run_for(10ms);
        // run_for leaves the context stopped once it runs out of work, and without restart every
        // later run_for would return at once.
        if (io.stopped()) io.restart();
    }
}

TEST(Watch, ChangedCompletesAtOnceForAnUnseenValue) {
    asio::io_context io;
    auto [tx, rx] = make_watch(0);
    // The send comes before any wait, so the receiver already has an unseen value and changed()
    // completes without suspending.
    tx.send(1);
    std::atomic<bool> done = false;
    int seen = -1;
    // The coroutine gets its own copy of the receiver, which has not yet seen the 1.
    asio::co_spawn(io, [&, rx = rx]() mutable -> asio::awaitable<void> {
        EXPECT_TRUE(rx.has_changed());
        co_await rx.changed();
        seen = rx.borrow();
        EXPECT_FALSE(rx.has_changed());
        done = true;
    }, asio::detached);
    run_until(io, done);
    EXPECT_TRUE(done);
    EXPECT_EQ(seen, 1);
}

TEST(Watch, KeepsOnlyTheLatestValueAndWakesEveryWaiter) {
    asio::io_context io;
    auto [tx, rx] = make_watch(0);
    std::atomic<int> woken = 0;
    std::atomic<bool> done = false;
    int values[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
        asio::co_spawn(io, [&, i, rx = rx]() mutable -> asio::awaitable<void> {
            co_await rx.changed();
            values[i] = rx.borrow_and_update();
            if (++woken == 2) done = true;
        }, asio::detached);
    }
    // poll runs only the handlers that are ready, which lets both coroutines reach their co_await
    // without blocking.
    io.poll();  // both are now waiting
    EXPECT_EQ(woken, 0);
    tx.send(1);
    tx.send(2);
    // Three sends before either waiter runs are merged, so each waiter reads only the latest
    // value, 3.
    tx.send(3);
    // A send never runs a waiter's continuation itself: nothing has resumed before the loop runs.
    EXPECT_EQ(woken, 0);
    run_until(io, done);
    EXPECT_EQ(values[0], 3);
    EXPECT_EQ(values[1], 3);
    EXPECT_EQ(tx.current(), 3);
}

TEST(Watch, ACopyHasSeenWhatItsOriginalHasSeen) {
    auto [tx, rx] = make_watch(std::string("a"));
    tx.send("b");
    // Copied before borrow_and_update, so this copy has still not seen "b", while the copy taken
    // afterwards has.
    auto before = rx;
    EXPECT_EQ(rx.borrow_and_update(), "b");
    auto after = rx;
    EXPECT_TRUE(before.has_changed());
    EXPECT_FALSE(after.has_changed());
    // A new subscriber counts the current value as seen, so it reports no change until the next
    // send.
    auto subscribed = tx.subscribe();
    EXPECT_FALSE(subscribed.has_changed());
    EXPECT_EQ(subscribed.borrow(), "b");
}

TEST(Watch, AWaitCanBeCancelledAndTheReceiverReused) {
    asio::io_context io;
    auto [tx, rx] = make_watch(0);
    std::atomic<bool> done = false;
    bool timed_out = false;
    int after = -1;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
        // Races the wait against a 20 ms timer; index 1 means the timer finished first, and the
        // losing changed() is cancelled.
        auto r = co_await (rx.changed() || timer.async_wait(asio::use_awaitable));
        timed_out = r.index() == 1;
        co_await rx.changed();  // the next send still reaches this receiver
        after = rx.borrow();
        done = true;
    }, asio::detached);
    const std::atomic<bool> never = false;
    // The flag is never set, so run_until runs the full 100 ms and the timer has time to fire.
    run_until(io, never, 100ms);
    EXPECT_TRUE(timed_out);
    EXPECT_FALSE(done);
    tx.send(7);
    run_until(io, done);
    EXPECT_EQ(after, 7);
}

TEST(Watch, SendsFromAnotherThreadAreNeverLost) {
    asio::io_context io;
    auto [tx, rx] = make_watch(0);
    constexpr int kLast = 2000;
    std::atomic<bool> done = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        // Sends are merged, so the loop sees far fewer values than kLast; it ends on reading
        // kLast, and the cap of 2 × kLast passes keeps it finite.
        for (int i = 0; i < kLast * 2 && rx.borrow_and_update() != kLast; ++i) co_await rx.changed();
        done = true;
    }, asio::detached);
    // The thread gets its own copy of the sender and sends while the io_context is being run on
    // the other threads.
    std::thread sender([&, tx = tx] {
        for (int i = 1; i <= kLast; ++i) tx.send(i);
    });
    // A second thread runs the same io_context, so a waiter can resume on either thread while the
    // sends race it.
    std::thread second([&] { io.run_for(10s); });
    run_until(io, done, 10s);
    sender.join();
    // Ends the second thread's run_for early once the receiver is done, instead of leaving it to
    // wait out its 10 s.
    io.stop();
    second.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(rx.borrow(), kLast);
}

}  // namespace
}  // namespace zuv::core
