#pragma once
// The real MSP service on a free port of [::1], its daemon talking MSP over TCP to the simulated
// flight controller, for tests that follow a request from the gateway to the wire and back.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/addresses.hpp"
#include "fcsim/sim.hpp"
#include "msp/daemon/daemon.hpp"
#include "msp/daemon/link.hpp"
#include "msp/grpc_service.hpp"
#include "rpc/server.hpp"
#include "support/test_runtime.hpp"

namespace zuv::gateway::test {

class MspBackend {
public:
    explicit MspBackend(msp::DaemonOptions options = {}) {
        auto port = sim_.listen_tcp("127.0.0.1:0");
        if (!port) throw std::runtime_error("simulator did not listen: " + port.error().display());
        msp::TransportConfig transport = msp::TcpTransport{"127.0.0.1:" + std::to_string(*port)};
        auto daemon = runtime_.run(msp::Daemon::start(std::move(transport), options));
        if (!daemon) throw std::runtime_error("daemon did not start: " + daemon.error().display());
        daemon_ = std::make_unique<msp::Daemon>(std::move(*daemon));
        service_ = std::make_shared<msp::MspGrpcService>(runtime_.executor(),
                                                         std::make_shared<msp::DaemonLink>(daemon_->client()));
        serve(core::loopback6(0));
    }
    ~MspBackend() {
        server_.reset();
        runtime_.run(stop_daemon(*daemon_));
        runtime_.stop();
    }
    MspBackend(const MspBackend&) = delete;
    MspBackend& operator=(const MspBackend&) = delete;

    [[nodiscard]] boost::asio::ip::tcp::endpoint endpoint() const { return address_; }
    fcsim::FcSim& sim() { return sim_; }

    // The service stops answering (its port closes), and serves again on the same port.
    void stop_serving() { server_.reset(); }
    void serve_again() { serve(address_); }

private:
    static boost::asio::awaitable<bool> stop_daemon(msp::Daemon& daemon) {
        co_await daemon.stop();
        co_return true;
    }
    void serve(const boost::asio::ip::tcp::endpoint& at) {
        auto server = rpc::Server::start(runtime_.executor(), at, msp::method_table(service_));
        if (!server) throw std::runtime_error("MSP service did not start: " + server.error().display());
        server_ = std::make_unique<rpc::Server>(std::move(*server));
        address_ = server_->local_endpoint();
    }

    fcsim::FcSim sim_;
    test_support::Runtime runtime_;
    std::unique_ptr<msp::Daemon> daemon_;
    std::shared_ptr<msp::MspGrpcService> service_;
    std::unique_ptr<rpc::Server> server_;
    boost::asio::ip::tcp::endpoint address_;
};

}  // namespace zuv::gateway::test
