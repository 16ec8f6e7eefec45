/*
 * Turns "host:port" text into a connected TCP socket with TCP_NODELAY set. `split_address` parses
 * the text, and `connect` either uses a literal IP or resolves the name, then tries each endpoint
 * in turn. `connect_within` runs `connect` in a detached coroutine on a strand and races it
 * against a timer. Both sides report through a shared `Attempt`, whose one-slot channel wakes the
 * caller with whichever result came first. The losing side is stopped, and its late result is
 * dropped.
 */
#include "gpio/transport/connect.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <charconv>
#include <memory>
#include <optional>
#include <vector>

namespace zuv::gpio::transport {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// Examples: "esp:80" gives host "esp" and port 80. "[::1]:80" gives host "::1". "esp:" is rejected
// because the port is empty, "esp:5x" because the parse stops early, and "esp:70000" because it is
// above 65535. ":80" leaves an empty host.
core::Result<HostPort> split_address(std::string_view address) {
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return core::fail("invalid socket address");
    std::string_view host = address.substr(0, colon);
    const std::string_view port = address.substr(colon + 1);
    // Brackets are stripped only when both the first and last characters are brackets.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

    unsigned value = 0;
    const auto* end = port.data() + port.size();
    const auto [ptr, ec] = std::from_chars(port.data(), end, value);
    // The explicit '+' check rejects a signed port even where a parser would accept one.
    if (port.empty() || port.front() == '+' || ec != std::errc{} || ptr != end || value > 65535) {
        return core::fail("invalid port value");
    }
    return HostPort{std::string(host), static_cast<std::uint16_t>(value)};
}

asio::awaitable<core::Result<tcp::socket>> connect(std::string address) {
    const auto executor = co_await asio::this_coro::executor;
    auto target = split_address(address);
    if (!target) co_return std::unexpected(std::move(target.error()));

    std::vector<tcp::endpoint> endpoints;
    error_code ec;
    // When the host parses as an IPv4 or IPv6 literal, no lookup is done.
    const auto literal = asio::ip::make_address(target->host, ec);
    if (!ec) {
        endpoints.emplace_back(literal, target->port);
    } else {
        tcp::resolver resolver(executor);
        // No "address configured" filter: on a machine with loopback alone, "localhost" must
        // still resolve.
        auto [rec, results] = co_await resolver.async_resolve(target->host, std::to_string(target->port),
                                                              tcp::resolver::numeric_service,
                                                              asio::as_tuple(asio::use_awaitable));
        if (rec) co_return core::fail(rec.message());
        for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    }
    if (endpoints.empty()) co_return core::fail("could not resolve to any address");

    tcp::socket socket(executor);
    error_code last;
    // The socket is closed before each `open`, so a socket left over from a failed endpoint never
    // carries into the next try. `last` ends up clear on the first success, or else holds the last
    // endpoint's error.
    for (const auto& endpoint : endpoints) {
        error_code ignored;
        socket.close(ignored);
        socket.open(endpoint.protocol(), last);
        // A protocol that cannot be opened skips to the next endpoint and leaves its error in
        // `last`.
        if (last) continue;
        auto [cec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
        last = cec;
        if (!last) break;
    }
    if (last) {
        error_code ignored;
        socket.close(ignored);
        co_return core::fail(last.message());
    }
    // `ec` is reused here; `set_option` overwrites whatever `make_address` left in it.
    socket.set_option(tcp::no_delay(true), ec);
    if (ec) {
        error_code ignored;
        socket.close(ignored);
        co_return core::fail(ec.message());
    }
    co_return socket;
}

namespace {

// One bounded attempt: whichever ends first, the attempt or the time limit, decides the outcome
// and wakes the caller; the attempt is then stopped and a late result dropped with this state.
struct Attempt {
    // The channel holds one message, so the single `try_send` in `decide` completes without a
    // waiting receiver.
    explicit Attempt(asio::any_io_executor ex) : strand(asio::make_strand(ex)), decided(ex, 1) {}

    void decide(core::Result<tcp::socket> result) {
        // `exchange` lets only the first caller through, whether that is the connect or the timer.
        // A second caller returns without touching `outcome` or the channel.
        if (taken.exchange(true)) return;
        outcome.emplace(std::move(result));
        decided.try_send(error_code{});
    }

    asio::strand<asio::any_io_executor> strand;
    std::atomic<bool> taken{false};
    std::optional<core::Result<tcp::socket>> outcome;  // written once, by the one that decides
    asio::experimental::concurrent_channel<void(error_code)> decided;
    asio::cancellation_signal stop;  // used on `strand` only
};

}  // namespace

// The spawned coroutine and the timer handler each hold the `Attempt` through a shared pointer. A
// result that arrives after this function has returned therefore still lands on live state, and it
// is ignored there.
asio::awaitable<core::Result<tcp::socket>> connect_within(std::string address, std::chrono::milliseconds limit) {
    const auto executor = co_await asio::this_coro::executor;
    auto attempt = std::make_shared<Attempt>(executor);
    // Posting to the strand means `co_spawn` and the cancellation slot are set up on the same
    // strand where `stop.emit` later runs.
    asio::post(attempt->strand, [attempt, address = std::move(address)]() mutable {
        asio::co_spawn(
            attempt->strand,
            [attempt, address = std::move(address)]() mutable -> asio::awaitable<void> {
                attempt->decide(co_await connect(std::move(address)));
            },
            asio::bind_cancellation_slot(attempt->stop.slot(), asio::detached));
    });

    asio::steady_timer timer(executor, limit);
    // When `timer.cancel()` runs below, the handler gets an error and decides nothing.
    timer.async_wait([attempt](error_code ec) {
        if (!ec) attempt->decide(core::fail("timed out"));
    });
    auto [ec] = co_await attempt->decided.async_receive(asio::as_tuple(asio::use_awaitable));
    timer.cancel();
    if (ec) co_return core::fail(ec.message());
    // Stopping an attempt that has already ended does nothing.
    asio::post(attempt->strand, [attempt] { attempt->stop.emit(asio::cancellation_type::terminal); });
    // `outcome` is set before the channel is signalled, so it always holds a value once the
    // receive completes without an error.
    co_return std::move(*attempt->outcome);
}

}  // namespace zuv::gpio::transport
