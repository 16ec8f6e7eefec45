#pragma once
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

// An io_context run by two threads, as every service's runtime is.
class Runtime {
public:
    Runtime() : guard_(io_.get_executor()) {
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~Runtime() {
        guard_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }
    boost::asio::any_io_executor executor() { return io_.get_executor(); }

    // Runs a coroutine to its end on the runtime and returns its result; bounded in time.
    template <typename T>
    T run(boost::asio::awaitable<T> aw, std::chrono::seconds limit = std::chrono::seconds(20)) {
        auto promise = std::make_shared<std::promise<T>>();
        auto fut = promise->get_future();
        boost::asio::co_spawn(
            io_,
            [aw = std::move(aw), promise]() mutable -> boost::asio::awaitable<void> {
                promise->set_value(co_await std::move(aw));
            },
            boost::asio::detached);
        if (fut.wait_for(limit) != std::future_status::ready) throw std::runtime_error("coroutine did not finish in time");
        return fut.get();
    }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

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
