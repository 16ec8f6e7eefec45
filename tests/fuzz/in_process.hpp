#pragma once
// For harnesses that drive code written against a TCP socket: a connected pair inside this
// process (a local stream socket, so no network is touched; the side under test is handed over
// as the tcp::socket the code takes), and a bounded run of one io_context on this thread, so a
// run is single-threaded and repeats exactly.

#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace zuv::fuzz {

struct SocketPair {
    boost::asio::ip::tcp::socket near;                 // for the code under test
    boost::asio::local::stream_protocol::socket far;  // the scripted peer's side
};

template <class NearExecutor, class FarExecutor>
SocketPair socket_pair(const NearExecutor& near_ex, const FarExecutor& far_ex) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        std::perror("socketpair");
        std::abort();
    }
    SocketPair pair{boost::asio::ip::tcp::socket(near_ex), boost::asio::local::stream_protocol::socket(far_ex)};
    pair.near.assign(boost::asio::ip::tcp::v6(), fds[0]);
    pair.far.assign(boost::asio::local::stream_protocol(), fds[1]);
    return pair;
}

// A loopback port bound and never listened on: connections to it are refused, and nothing else
// can take it while this process runs. For the backends of code under test.
inline boost::asio::ip::tcp::endpoint refusing_endpoint() {
    namespace asio = boost::asio;
    using asio::ip::tcp;
    static asio::io_context holder_io;
    static tcp::acceptor holder(holder_io);
    static const tcp::endpoint endpoint = [] {
        boost::system::error_code ec;
        holder.open(tcp::v4(), ec);
        if (!ec) holder.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
        if (ec) return tcp::endpoint(asio::ip::address_v4::loopback(), 9);  // no loopback: unreachable anyway
        return holder.local_endpoint();
    }();
    return endpoint;
}

// Runs `io` until it has no work left. Work left after `limit` is a hang: the input is reported
// as a crash so that it is kept.
inline void run_to_completion(boost::asio::io_context& io, std::chrono::milliseconds limit) {
    io.run_for(limit);
    if (!io.stopped()) {
        std::fprintf(stderr, "still running after %lld ms\n", static_cast<long long>(limit.count()));
        std::abort();
    }
}

}  // namespace zuv::fuzz
