#pragma once
// The real DXL service on a free port of [::1], its bus bridge talking to the MSP service at a
// given address (the real one, or a scripted stand-in for the passthrough and the modules).

#include <memory>
#include <stdexcept>

#include "core/addresses.hpp"
#include "dxl/grpc_service.hpp"
#include "rpc/server.hpp"
#include "support/test_runtime.hpp"

namespace zuv::gateway::test {

class DxlBackend {
public:
    explicit DxlBackend(const boost::asio::ip::tcp::endpoint& msp)
        : service_(std::make_shared<const dxl::DxlGrpcService>(
              dxl::DxlBridge(runtime_.executor(), rpc::Channel::lazy(runtime_.executor(), msp)))) {
        serve(core::loopback6(0));
    }
    ~DxlBackend() {
        server_.reset();
        runtime_.stop();
    }
    DxlBackend(const DxlBackend&) = delete;
    DxlBackend& operator=(const DxlBackend&) = delete;

    [[nodiscard]] boost::asio::ip::tcp::endpoint endpoint() const { return address_; }

    // The service stops answering (its port closes), and serves again on the same port.
    void stop_serving() { server_.reset(); }
    void serve_again() { serve(address_); }

private:
    void serve(const boost::asio::ip::tcp::endpoint& at) {
        auto server = rpc::Server::start(runtime_.executor(), at, dxl::method_table(service_));
        if (!server) throw std::runtime_error("DXL service did not start: " + server.error().display());
        server_ = std::make_unique<rpc::Server>(std::move(*server));
        address_ = server_->local_endpoint();
    }

    test_support::Runtime runtime_;
    std::shared_ptr<const dxl::DxlGrpcService> service_;
    std::unique_ptr<rpc::Server> server_;
    boost::asio::ip::tcp::endpoint address_;
};

}  // namespace zuv::gateway::test
