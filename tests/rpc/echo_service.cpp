/*
 * Builds the echo service's method table, whose handler's behaviour is scripted by request fields:
 * an optional delay, a status to fail with, and a reply size. Both handlers share one EchoCounters
 * object with the caller, who reads started, cancelled and finished to learn what became of each
 * call. Stats returns the same three counts as text.
 */
#include "echo_service.hpp"

#include "rpc/unary.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

namespace zuv::rpc::testing {

namespace asio = boost::asio;

MethodTable echo_methods(std::shared_ptr<EchoCounters> counters) {
    auto echo = [counters](zuv::test::EchoRequest req) -> asio::awaitable<std::expected<zuv::test::EchoReply, Status>> {
        // Counted on entry, before any wait, so a handler stopped during its delay counts as
        // started and cancelled but not finished.
        ++counters->started;
        if (req.delay_ms() > 0) {
            asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(req.delay_ms()));
            auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            if (ec) {
                ++counters->cancelled;
                co_return std::unexpected(Status(Code::Cancelled, "cancelled"));
            }
        }
        // Counted before the status is checked, so a call scripted to fail also counts as
        // finished.
        ++counters->finished;
        if (req.status_code() != 0) {
            co_return std::unexpected(Status(static_cast<Code>(req.status_code()), req.status_message()));
        }
        zuv::test::EchoReply reply;
        reply.set_text(req.text());
        if (req.reply_size() > 0) {
            reply.set_payload(std::string(req.reply_size(), 'r'));
        } else {
            reply.set_payload(req.payload());
        }
        co_return reply;
    };
    auto stats = [counters](zuv::test::EchoRequest) -> asio::awaitable<std::expected<zuv::test::EchoReply, Status>> {
        zuv::test::EchoReply reply;
        reply.set_text(fmt::format("started={} cancelled={} finished={}", counters->started.load(),
                                   counters->cancelled.load(), counters->finished.load()));
        co_return reply;
    };
    return MethodTable{
        {kEchoPath, unary<zuv::test::EchoRequest, zuv::test::EchoReply>(echo)},
        {kStatsPath, unary<zuv::test::EchoRequest, zuv::test::EchoReply>(stats)},
    };
}

}  // namespace zuv::rpc::testing
