/*
 * Checks that default_service_addresses puts every service on the IPv6 loopback address at a fixed
 * port, that endpoint_uri wraps the address in brackets inside an http URI, and that the observer
 * endpoint can really be bound.
 */
#include "core/addresses.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

using zuv::core::default_service_addresses;

TEST(ServiceAddrs, EveryEntryIsIpv6LoopbackOnItsFixedPort) {
    const auto a = default_service_addresses();
    // Each pair links one endpoint field to the port it must have.
    const std::pair<boost::asio::ip::tcp::endpoint, unsigned> table[] = {
        {a.observer, 50060}, {a.config, 50059}, {a.msp, 50051}, {a.gateway, 50061}, {a.nav, 50052},
        {a.vis, 50053},      {a.websocket, 50062}, {a.gpio, 50063}, {a.dxl, 50054},
    };
    for (const auto& [ep, port] : table) {
        EXPECT_TRUE(ep.address().is_v6());
        EXPECT_TRUE(ep.address().is_loopback());
        EXPECT_EQ(ep.port(), port);
    }
    EXPECT_EQ(zuv::core::endpoint_uri(a.observer), "http://[::1]:50060");
}

// The private network namespace the test runs in has a loopback that is up.
TEST(ServiceAddrs, ObserverPortCanBeBoundOnLoopback) {
    boost::asio::io_context io;
    // The acceptor constructor opens, binds and listens, and throws if the port is already taken,
    // which fails the test.
    boost::asio::ip::tcp::acceptor acceptor(io, default_service_addresses().observer);
    EXPECT_EQ(acceptor.local_endpoint().port(), 50060);
}
