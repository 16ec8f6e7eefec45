#pragma once
// Where every service listens. Fixed, not configurable: a service binds its own entry and reaches
// its peers through theirs. Tests pass their own table so that they can use free ports.

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>

namespace zuv::core {

struct ServiceAddrs {
    boost::asio::ip::tcp::endpoint observer;
    boost::asio::ip::tcp::endpoint config;
    boost::asio::ip::tcp::endpoint msp;
    boost::asio::ip::tcp::endpoint gateway;
    boost::asio::ip::tcp::endpoint nav;
    boost::asio::ip::tcp::endpoint vis;
    boost::asio::ip::tcp::endpoint websocket;
    boost::asio::ip::tcp::endpoint gpio;
    boost::asio::ip::tcp::endpoint dxl;
};

inline boost::asio::ip::tcp::endpoint loopback6(std::uint16_t port) {
    return {boost::asio::ip::address_v6::loopback(), port};
}

inline ServiceAddrs default_service_addresses() {
    return ServiceAddrs{
        .observer = loopback6(50060),
        .config = loopback6(50059),
        .msp = loopback6(50051),
        .gateway = loopback6(50061),
        .nav = loopback6(50052),
        .vis = loopback6(50053),
        .websocket = loopback6(50062),
        .gpio = loopback6(50063),
        .dxl = loopback6(50054),
    };
}

// "[::1]:50060": the standard text form of a socket address.
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& ep);
// "http://[::1]:50060": how a peer's gRPC endpoint is named.
inline std::string endpoint_uri(const boost::asio::ip::tcp::endpoint& ep) { return "http://" + endpoint_text(ep); }

}  // namespace zuv::core
