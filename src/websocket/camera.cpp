/*
 * Connects to the camera and reads its images. connect_camera races connect_and_greet against a
 * single timer for the whole attempt. read_loop races each stream read against a fresh liveness
 * timer and stores JPEG payloads, with their dimensions, into the shared frame cell.
 */
#include "websocket/camera.hpp"

#include "websocket/client/connect.hpp"
#include "websocket/client/error.hpp"
#include "websocket/jpeg.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <cerrno>

namespace zuv::websocket {

namespace asio = boost::asio;

namespace {

// The greeting is sent before the session is returned, so a caller only ever receives a greeted
// session; if the send fails, that error is returned and the session is dropped.
asio::awaitable<core::Result<client::Session>> connect_and_greet(std::string url, client::Settings settings) {
    auto session = co_await client::connect(std::move(url), settings);
    if (!session) co_return std::unexpected(std::move(session.error()));
    if (auto sent = co_await session->sink.send_text(std::string(kGreeting)); !sent)
        co_return std::unexpected(std::move(sent.error()));
    co_return std::move(*session);
}

}  // namespace

std::string duration_text(std::chrono::milliseconds d) {
    const auto ms = d.count();
    // Whole seconds print without a fraction (10000 gives 10s), durations under a second print as
    // milliseconds (500 gives 500ms), and anything else prints as fractional seconds (1500 gives
    // 1.5s).
    if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
    if (ms < 1000) return fmt::format("{}ms", ms);
    return fmt::format("{}s", static_cast<double>(ms) / 1000.0);
}

asio::awaitable<core::Result<client::Session>> connect_camera(std::string url, client::Settings settings) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer limit(co_await asio::this_coro::executor, settings.connect_limit);
    auto attempt = connect_and_greet(std::move(url), settings);
    // Whichever operation finishes first wins and the other is cancelled. Index 1 means the timer
    // fired, which is reported with the operating system's timed-out text.
    auto outcome = co_await (std::move(attempt) || limit.async_wait(asio::use_awaitable));
    if (outcome.index() == 1) co_return std::unexpected(client::io_error(client::os_error_text(ETIMEDOUT)));
    co_return std::move(std::get<0>(outcome));
}

asio::awaitable<core::Result<void>> read_loop(client::Stream stream, FrameCell cell, std::chrono::milliseconds liveness) {
    using namespace asio::experimental::awaitable_operators;
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
        // A new limit for every wait: any message at all, pongs included, proves the camera alive.
        asio::steady_timer limit(executor, liveness);
        auto next = stream.next();
        auto outcome = co_await (std::move(next) || limit.async_wait(asio::use_awaitable));
        // The timer came first, so no message of any kind arrived within liveness.
        if (outcome.index() == 1) co_return core::fail(fmt::format("ws dead: нет данных {}", duration_text(liveness)));
        auto item = std::move(std::get<0>(outcome));
        if (!item) co_return core::fail(fmt::format("ws read: {}", item.error().display()));
        // An empty optional from next() means the stream ended.
        if (!*item) co_return core::fail("ws stream закрыт");
        client::Message& message = **item;
        // Text, control and non-JPEG binary messages only restart the liveness wait.
        if (message.kind != client::MessageKind::binary || !is_jpeg(message.payload)) continue;
        // A JPEG whose dimensions cannot be read is still stored, with default-constructed
        // Dimensions.
        const auto size = jpeg_dimensions(message.payload).value_or(Dimensions{});
        // The payload is moved into a shared string, so readers of the cell can hold a frame
        // without copying it.
        cell.store(Frame{.data = std::make_shared<const std::string>(std::move(message.payload)),
                         .width = size.width,
                         .height = size.height});
    }
}

}  // namespace zuv::websocket
