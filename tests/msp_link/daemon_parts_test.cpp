/*
 * Unit tests for the daemon's building blocks, each run on a local io_context. They cover duration
 * text, the OneShot rendezvous between one producer and one waiter, and the bounded CommandQueue.
 * The OneShot tests check that only the first outcome counts and that the waiter resumes on its
 * own executor. The CommandQueue tests check the batch handover and how waiting producers are let
 * in or refused once the receiver closes.
 */
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <thread>
#include <variant>

#include "msp/daemon/batch.hpp"
#include "msp/daemon/command_queue.hpp"

namespace zuv::msp::daemon {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(FormatDuration, UnitAndTrimmedFraction) {
    // Each case is traced through format_duration: 12300000ns becomes "12.3ms" and 300123456ns
    // becomes "300.123456ms", so the fraction is trimmed of trailing zeros but never rounded;
    // exactly 1000ns moves up to "1µs", while 999ns stays in nanoseconds.
    const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
        {12300000ns, "12.3ms"}, {1s, "1s"},       {1500ms, "1.5s"}, {850us, "850µs"},
        {999ns, "999ns"},       {1000ns, "1µs"},  {0ns, "0ns"},     {300123456ns, "300.123456ms"},
        {1000001ns, "1.000001ms"},
    };
    for (const auto& [d, text] : cases) EXPECT_EQ(format_duration(d), text);
}

TEST(OneShot, FirstOutcomeWinsAndCompletesOnTheWaitersExecutor) {
    asio::io_context io;
    auto slot = std::make_shared<OneShot<int>>();
    std::optional<OneShot<int>::Outcome> got;
    std::thread::id ran_on;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        got = co_await slot->async_wait(asio::use_awaitable);
        ran_on = std::this_thread::get_id();
    }, asio::detached);
    // poll runs the coroutine only until it suspends in async_wait, so the send below meets a
    // waiter that is already registered.
    io.poll();
    std::thread producer([&] {
        EXPECT_TRUE(slot->send(5));
        // The slot already holds the value, so a later expire is refused.
        EXPECT_FALSE(slot->expire());
    });
    producer.join();
    // The completion is posted to io's executor, and nothing runs io until run_for below.
    EXPECT_FALSE(got.has_value()) << "never completed on the producer's thread";
    io.run_for(1s);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->end, OneShot<int>::End::value);
    EXPECT_EQ(got->value, 5);
    EXPECT_EQ(ran_on, std::this_thread::get_id());
}

// Waits under a connected cancellation slot, as a waiter raced against another event is.
TEST(OneShot, WaitUnderACancellationSlot) {
    using namespace boost::asio::experimental::awaitable_operators;
    for (const bool value_first : {true, false}) {
        SCOPED_TRACE(value_first ? "value first" : "other event first");
        asio::io_context io;
        auto slot = std::make_shared<OneShot<int>>();
        std::optional<std::variant<OneShot<int>::Outcome, std::monostate>> got;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            asio::steady_timer other(io, value_first ? 10s : 1ms);
            // The || operator cancels the losing wait through its cancellation slot, which is the
            // path under test.
            got = co_await (slot->async_wait(asio::use_awaitable) || other.async_wait(asio::use_awaitable));
        }, asio::detached);
        if (value_first) {
            io.poll();
            // The value is sent from another thread while the 10s timer is still pending, so the
            // value wins.
            std::thread([&] { slot->send(9); }).join();
        }
        io.run_for(2s);
        ASSERT_TRUE(got.has_value());
        if (value_first) {
            ASSERT_EQ(got->index(), 0u);
            EXPECT_EQ(std::get<0>(*got).value, 9);
        } else {
            EXPECT_EQ(got->index(), 1u);
            // When the 1ms timer wins, the cancelled wait counts as the slot's one outcome, so a
            // later send is refused.
            EXPECT_FALSE(slot->send(1)) << "the cancelled wait has ended the rendezvous";
        }
    }
}

TEST(OneShot, DroppedSenderCloses) {
    asio::io_context io;
    auto slot = std::make_shared<OneShot<int>>();
    { Sender<int> sender(slot); }
    std::optional<OneShot<int>::Outcome> got;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { got = co_await slot->async_wait(asio::use_awaitable); }, asio::detached);
    io.run_for(1s);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->end, OneShot<int>::End::closed);
}

TEST(CommandQueue, ClosedForTheReceiverOnlyWhenEmptyAndSenderless) {
    asio::io_context io;
    auto queue = std::make_shared<CommandQueue>(2);
    queue->add_sender();
    bool pushed = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        Command command{.code = 7, .is_set = true};
        pushed = co_await queue->push(std::move(command));
    }, asio::detached);
    io.run_for(1s);
    EXPECT_TRUE(pushed);
    // With the only sender released, the queue still hands over its pending command first; only an
    // empty, senderless queue wakes as closed.
    queue->release_sender();
    std::vector<Command> batch;
    EXPECT_EQ(queue->take_batch(batch), CommandQueue::Wake::commands);
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(batch[0].code, 7);
    batch.clear();
    EXPECT_EQ(queue->take_batch(batch), CommandQueue::Wake::closed);
}

TEST(CommandQueue, WaitingProducersGetInInOrderOrAreRefused) {
    asio::io_context io;
    auto queue = std::make_shared<CommandQueue>(1);
    queue->add_sender();
    std::vector<std::pair<int, bool>> done;
    for (int i = 0; i < 3; ++i) {
        asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
            Command command{.code = static_cast<std::uint16_t>(i), .is_set = true};
            const bool ok = co_await queue->push(std::move(command));
            done.emplace_back(i, ok);
        }, asio::detached);
    }
    io.run_for(200ms);
    // With capacity 1, the first push is stored and the other two suspend.
    ASSERT_EQ(done.size(), 1u);  // one fits, two wait
    std::vector<Command> batch;
    EXPECT_EQ(queue->take_batch(batch), CommandQueue::Wake::commands);
    // take_batch also takes the commands of suspended producers in arrival order, so a batch can
    // exceed the capacity.
    ASSERT_EQ(batch.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(batch[static_cast<std::size_t>(i)].code, i);
    // restart clears the stopped state that run_for leaves when it runs out of work, so the
    // context can run again.
    io.restart();
    io.run_for(200ms);
    ASSERT_EQ(done.size(), 3u);
    EXPECT_TRUE(done[1].second && done[2].second);

    // Once the receiver is gone, waiting and new producers are refused.
    for (int i = 3; i < 5; ++i) {
        asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
            Command command{.code = static_cast<std::uint16_t>(i), .is_set = true};
            const bool ok = co_await queue->push(std::move(command));
            done.emplace_back(i, ok);
        }, asio::detached);
    }
    io.restart();
    io.run_for(200ms);
    // close_receiver returns only the stored command (code 3); the suspended producer of code 4 is
    // resumed with false.
    EXPECT_EQ(queue->close_receiver().size(), 1u);
    io.restart();
    io.run_for(200ms);
    ASSERT_EQ(done.size(), 5u);
    EXPECT_FALSE(done[4].second);
    // This balances add_sender.
    queue->release_sender();
}

}  // namespace
}  // namespace zuv::msp::daemon
