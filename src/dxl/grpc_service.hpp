#pragma once
// DxlGrpcService: the one object behind DxlService. Every method checks its ids first, then runs
// its row of the method table through the bus bridge; what differs per method is only its row.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>

#include "dxl/bridge.hpp"
#include "dxl/methods.hpp"
#include "rpc/method.hpp"
#include "rpc/status.hpp"

namespace zuv::dxl {

template <class Reply>
using Answered = boost::asio::awaitable<std::expected<Reply, rpc::Status>>;

class DxlGrpcService {
public:
    explicit DxlGrpcService(DxlBridge bridge) : bridge_(std::move(bridge)) {}

    Answered<DxlPingResponse> serve(const Ping& method, const DxlPingRequest& req) const;
    Answered<DxlScanResponse> serve(const Scan& method, const DxlScanRequest& req) const;
    template <class Reply>
    Answered<Reply> serve(const Read<Reply>& method, const DxlDeviceRequest& req) const;
    template <class Req>
    Answered<DxlWriteResponse> serve(const Write<Req>& method, const Req& req) const;

private:
    DxlBridge bridge_;
};

// The 28 rows of DxlService for the gRPC server, each calling `service`.
rpc::MethodTable method_table(std::shared_ptr<const DxlGrpcService> service);

}  // namespace zuv::dxl
