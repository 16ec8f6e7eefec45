#pragma once
#include "support/test_runtime.hpp"
// Helpers of the gRPC tests: a two-thread runtime like a service's, and peer processes.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "rpc/status.hpp"

#include <ostream>

namespace zuv::rpc {
inline void PrintTo(const Status& s, std::ostream* os) { *os << s.display(); }
}  // namespace zuv::rpc

namespace zuv::rpc::testing {

using zuv::test_support::Runtime;

// A peer process that prints "PORT <n>" when it listens and ends when its standard input closes.
class PeerProcess {
public:
    explicit PeerProcess(std::vector<std::string> argv);
    ~PeerProcess();
    PeerProcess(PeerProcess&& other) noexcept
        : pid_(std::exchange(other.pid_, -1)), stdin_fd_(std::exchange(other.stdin_fd_, -1)), port_(other.port_) {}
    PeerProcess& operator=(PeerProcess&&) = delete;
    [[nodiscard]] unsigned short port() const { return port_; }

private:
    int pid_ = -1;
    int stdin_fd_ = -1;
    unsigned short port_ = 0;
};

// A Python peer script of tests/rpc run by Debian's python3 (which has grpcio and h2).
PeerProcess python_peer(const std::string& script, const std::vector<std::string>& args = {});

// A port on loopback that nothing listens on (bound, then released).
unsigned short free_port();

}  // namespace zuv::rpc::testing
