#pragma once
// The gateway's four backend clients and the router built over them.

#include "core/addresses.hpp"
#include "gateway/router.hpp"
#include "rpc/channel.hpp"
#include "rpc/channel_settings.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace zuv::gateway::routers {

inline constexpr std::string_view kLogTarget = "zuv_api_gateway::routers";

// Every channel the gateway opens, the observer's included.
rpc::ChannelSettings channel_settings();

// Up to `attempts` eager connections, each failure logged and followed by a 500 ms pause (the
// last one too); when none succeeds, a lazy channel that connects on its first call. A backend
// that is down never stops the gateway: its routes answer 500 until it is up.
boost::asio::awaitable<rpc::Channel> connect_with_retry(boost::asio::ip::tcp::endpoint address, std::uint8_t attempts);

struct Clients {
    rpc::Channel msp;
    rpc::Channel nav;
    rpc::Channel vision;
    rpc::Channel dxl;
};

// The four backends connected concurrently in the calling task: MSP, navigation and DXL with 3
// attempts, vision with 1. Returns once each has connected or fallen back to a lazy channel.
boost::asio::awaitable<Clients> connect_clients(core::ServiceAddrs addrs);

// Every route group, in the order they are nested under the gateway.
std::span<const RouteGroup* const> route_groups();

// The routes of every group resolved against their backend's channel.
std::shared_ptr<const Router> build_router(const Clients& clients);

}  // namespace zuv::gateway::routers
