/*
 * Serves each DxlService method as a coroutine on DxlGrpcService. Every method first refuses an id
 * above kMaxId, then calls the bus bridge, and passes any bridge error on unchanged as the call's
 * Status. Ping and Scan report which ids answer; a read decodes one register block with its row's
 * fields; a write encodes and range-checks every value before any group is sent. method_table
 * pairs the kMethods rows with the shared service under kServicePrefix for the RPC server.
 */
#include "dxl/grpc_service.hpp"

#include <string>
#include <type_traits>
#include <utility>

#include "dxl/registers.hpp"
#include "rpc/unary.hpp"

namespace zuv::dxl {

using rpc::Code;
using rpc::Status;

namespace {

// Made on the whole 32-bit value, so 256 is never taken for id 0.
std::optional<Status> refuse_id(std::uint32_t id) {
    if (id > kMaxId) return Status(Code::InvalidArgument, "DXL ID must be 0..253");
    return std::nullopt;
}

}  // namespace

Answered<DxlPingResponse> DxlGrpcService::serve(const Ping&, const DxlPingRequest& req) const {
    // An out-of-range id is answered InvalidArgument without touching the bus, and an id that
    // passes fits the uint8_t cast below.
    if (auto refused = refuse_id(req.id())) co_return std::unexpected(std::move(*refused));
    auto found = co_await bridge_.ping(static_cast<std::uint8_t>(req.id()));
    if (!found) co_return std::unexpected(std::move(found.error()));
    DxlPingResponse reply;
    reply.set_found(*found);
    co_return reply;
}

Answered<DxlScanResponse> DxlGrpcService::serve(const Scan&, const DxlScanRequest& req) const {
    if (req.start_id() > kMaxId || req.end_id() > kMaxId) {
        co_return std::unexpected(Status(Code::InvalidArgument, "DXL ID must be 0..253"));
    }
    // The range is half-open, so end_id itself is never pinged: start 1, end 4 pings 1, 2 and 3.
    // An empty or reversed range is refused.
    if (req.start_id() >= req.end_id()) co_return std::unexpected(Status(Code::InvalidArgument, "Start ID is greater than end ID"));
    DxlScanResponse reply;
    // One ping at a time, each taking the bus lock on its own, so other requests get the bus
    // between them.
    for (std::uint32_t id = req.start_id(); id < req.end_id(); ++id) {
        auto found = co_await bridge_.ping(static_cast<std::uint8_t>(id));
        // The first bus error ends the whole scan, and the ids already found are dropped with it.
        if (!found) co_return std::unexpected(std::move(found.error()));
        if (*found) reply.add_found_ids(id);
    }
    co_return reply;
}

template <class Reply>
Answered<Reply> DxlGrpcService::serve(const Read<Reply>& method, const DxlDeviceRequest& req) const {
    if (auto refused = refuse_id(req.id())) co_return std::unexpected(std::move(*refused));
    // One READ_DATA of method.length bytes at method.address; decode relies on these parameters
    // covering every field offset of the row.
    auto parameters = co_await bridge_.read_register(static_cast<std::uint8_t>(req.id()), method.address, method.length);
    if (!parameters) co_return std::unexpected(std::move(parameters.error()));
    co_return decode(method, *parameters);
}

template <class Req>
Answered<DxlWriteResponse> DxlGrpcService::serve(const Write<Req>& method, const Req& req) const {
    if (auto refused = refuse_id(req.id())) co_return std::unexpected(std::move(*refused));
    // Every value is checked before anything is sent: a refused request writes nothing.
    auto groups = encode_groups(method.groups, req);
    if (!groups) co_return std::unexpected(std::move(groups.error()));
    // success is set only when the bridge reports no error for the groups.
    auto written = co_await bridge_.write_registers(static_cast<std::uint8_t>(req.id()), std::move(*groups));
    if (!written) co_return std::unexpected(std::move(written.error()));
    DxlWriteResponse reply;
    reply.set_success(true);
    co_return reply;
}

rpc::MethodTable method_table(std::shared_ptr<const DxlGrpcService> service) {
    return rpc::rows_table(kServicePrefix, kMethods, std::move(service));
}

}  // namespace zuv::dxl
