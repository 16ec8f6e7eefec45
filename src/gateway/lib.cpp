#include "gateway/lib.hpp"

#include "core/log.hpp"
#include "gateway/routers/mod.hpp"
#include "gateway/serve.hpp"
#include "rpc/observer_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

namespace zuv::gateway {

namespace asio = boost::asio;

namespace {

// Requests are served from the moment the listener is up; the observer hears of readiness a
// little later.
constexpr std::chrono::milliseconds kReadyPause{200};

asio::awaitable<core::Result<void>> serve(core::ServiceAddrs addrs, const rpc::Admission& admission) {
    const auto executor = co_await asio::this_coro::executor;
    core::log::debug(kLogTarget, "Gateway Service allowed to start by Observer");

    auto connecting = routers::connect_clients(addrs);
    const routers::Clients clients = co_await std::move(connecting);
    auto router = routers::build_router(clients);

    auto listener = bind_listener(executor, addrs.gateway);
    if (!listener) co_return std::unexpected(listener.error().context("не удалось забиндить gateway"));

    // The server task is spawned, not awaited in place: a failed readiness report ends the body
    // but leaves the task serving until the runtime stops.
    auto ended = std::make_shared<asio::experimental::channel<void(boost::system::error_code, core::Result<void>)>>(executor, 1);
    asio::co_spawn(executor, serve_task(std::move(*listener), std::move(router)),
                   [ended](std::exception_ptr failure, core::Result<void> result) {
                       if (failure) result = core::fail("server task failed");
                       ended->try_send(boost::system::error_code{}, std::move(result));
                   });

    asio::steady_timer pause(executor, kReadyPause);
    co_await pause.async_wait(asio::use_awaitable);
    if (auto ready = co_await admission.notify_ready(); !ready) co_return std::unexpected(std::move(ready.error()));

    auto [ec, result] = co_await ended->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return core::fail(ec.message());
    co_return result;
}

}  // namespace

asio::awaitable<core::Result<void>> run(core::ServiceAddrs addrs) {
    const auto executor = co_await asio::this_coro::executor;
    auto connecting = rpc::Channel::connect(executor, addrs.observer, routers::channel_settings());
    auto channel = co_await std::move(connecting);
    if (!channel) co_return std::unexpected(channel.error().context("не удалось подключиться к observer"));

    // The gateway has no "disabled" outcome: every refusal of the observer ends it.
    auto admitted = rpc::run_admitted(rpc::ObserverClient(std::move(*channel)), "gateway", rpc::PermissionDenied::fails,
                                      [addrs](const rpc::Admission& admission) { return serve(addrs, admission); });
    auto end = co_await std::move(admitted);
    if (!end) co_return std::unexpected(std::move(end.error()));
    co_return core::Result<void>{};
}

}  // namespace zuv::gateway
