/*
 * Connects the gateway's four backends and builds the shared router over their route tables.
 * connect_clients runs first and yields one channel per backend: eager when an attempt succeeded,
 * lazy otherwise. build_router then walks groups in the order msp, dxl, nav, vision and pairs each
 * row with its backend's channel. It hands the resulting routes to one Router that every
 * connection shares read-only.
 */
#include "gateway/routers/mod.hpp"

#include "core/log.hpp"
#include "gateway/routers/dxl_routes.hpp"
#include "gateway/routers/msp_routes.hpp"
#include "gateway/routers/nav_routes.hpp"
#include "gateway/routers/vision_routes.hpp"
#include "proto/json.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>

namespace zuv::gateway::routers {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// The pause follows every failed attempt, the last one included, so three failures cost at least
// 1.5 s before the lazy fallback.
constexpr std::chrono::milliseconds kRetryPause{500};

// This order is the order of route_groups and of the routes in the router. The router aborts on
// any full path that appears twice across all of them.
constexpr const RouteGroup* groups[] = {&msp_routes, &dxl_routes, &nav_routes, &vision_routes};

// As an optional, since the operators that join the four attempts hold their results by value.
asio::awaitable<std::optional<rpc::Channel>> connect_one(asio::ip::tcp::endpoint address, std::uint8_t attempts) {
    // Always returns an engaged optional, so connect_clients can dereference all four results.
    co_return co_await connect_with_retry(address, attempts);
}

}  // namespace

// Eager and lazy channels get the same settings: TCP_NODELAY, TCP keepalive at 15 s, a 30 s
// keepalive interval, also while idle.
rpc::ChannelSettings channel_settings() {
    rpc::ChannelSettings s;
    s.tcp_nodelay = true;
    s.tcp_keepalive = std::chrono::seconds(15);
    s.keepalive_interval = std::chrono::seconds(30);
    s.keepalive_while_idle = true;
    return s;
}

asio::awaitable<rpc::Channel> connect_with_retry(asio::ip::tcp::endpoint address, std::uint8_t attempts) {
    const auto executor = co_await asio::this_coro::executor;
    const std::string text = core::endpoint_text(address);
    // With attempts at 0 the loop never runs and a lazy channel is returned at once.
    for (unsigned attempt = 1; attempt <= attempts; ++attempt) {
        // An attempt is over once TCP is connected and our preface is on its way, so a port held
        // by a program that never answers cannot hold up the start.
        auto connecting = rpc::Channel::connect(executor, address, channel_settings());
        auto channel = co_await std::move(connecting);
        if (channel) co_return std::move(*channel);
        core::log::warn(kLogTarget, "Попытка {}/{} подключения к {}: {}", attempt, static_cast<unsigned>(attempts), text,
                        channel.error().display());
        asio::steady_timer pause(executor, kRetryPause);
        co_await pause.async_wait(asio::use_awaitable);
    }
    core::log::warn(kLogTarget, "Не удалось подключиться к {}, используем lazy-соединение", text);
    // The fallback cannot fail, so connect_with_retry always yields a channel.
    co_return rpc::Channel::lazy(executor, address, channel_settings());
}

asio::awaitable<Clients> connect_clients(core::ServiceAddrs addrs) {
    auto msp = connect_one(addrs.msp, 3);
    auto nav = connect_one(addrs.nav, 3);
    auto vision = connect_one(addrs.vis, 1);
    auto dxl = connect_one(addrs.dxl, 3);
    // The four attempts run concurrently, so start-up waits for the slowest backend rather than
    // for the sum of all four.
    auto all = std::move(msp) && std::move(nav) && std::move(vision) && std::move(dxl);
    auto [m, n, v, d] = co_await std::move(all);
    // The bindings follow the order of the && chain (msp, nav, vision, dxl), which matches the
    // field order of Clients.
    co_return Clients{std::move(*m), std::move(*n), std::move(*v), std::move(*d)};
}

std::span<const RouteGroup* const> route_groups() { return groups; }

std::shared_ptr<const Router> build_router(const Clients& clients) {
    std::vector<Route> routes;
    for (const RouteGroup* group : groups) {
        const rpc::Channel* channel = nullptr;
        switch (group->backend) {
            case Backend::Msp: channel = &clients.msp; break;
            case Backend::Nav: channel = &clients.nav; break;
            case Backend::Vision: channel = &clients.vision; break;
            case Backend::Dxl: channel = &clients.dxl; break;
        }
        for (const RouteRow& row : group->rows) {
            // Only the DXL group's routes name their method in the answer to OPTIONS.
            routes.push_back(Route{row.verb, std::string(group->prefix) + std::string(row.path),
                                   fmt::format("/{}/{}", group->service, row.rpc), group->log_target,
                                   row.request, row.reply, *channel,
                                   proto::json_size_limit(row.reply(), rpc::CallOptions{}.max_reply_size),
                                   group->backend == Backend::Dxl});
        }
    }
    // The routes are moved into one const router that every connection shares.
    return std::make_shared<const Router>(std::move(routes));
}

}  // namespace zuv::gateway::routers
