// The echo service on a port of its own, for peers written in other languages. Prints
// "PORT <n>" once it listens and runs until its standard input closes.

#include "echo_service.hpp"
#include "rpc/server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    namespace asio = boost::asio;
    const unsigned short port = argc > 1 ? static_cast<unsigned short>(std::stoi(argv[1])) : 0;
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    auto server = zuv::rpc::Server::start(io.get_executor(), {asio::ip::address_v6::loopback(), port},
                                          zuv::rpc::testing::echo_methods(std::make_shared<zuv::rpc::testing::EchoCounters>()));
    if (!server) {
        std::printf("ERROR %s\n", server.error().display().c_str());
        return 1;
    }
    std::printf("PORT %u\n", server->local_endpoint().port());
    std::fflush(stdout);
    std::thread a([&] { io.run(); });
    std::thread b([&] { io.run(); });
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    server->stop();
    guard.reset();
    io.stop();
    a.join();
    b.join();
    return 0;
}
