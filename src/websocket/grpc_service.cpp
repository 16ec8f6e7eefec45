/*
 * Serves the newest camera frame over the RPC layer. get_frame reads the shared frame cell and
 * copies its JPEG bytes and size into a CameraFrame, and method_table binds get_frame to the
 * GetFrame path as a unary handler.
 */
#include "websocket/grpc_service.hpp"

#include "rpc/unary.hpp"

namespace zuv::websocket {

std::expected<CameraFrame, rpc::Status> WebSocketGrpcService::get_frame() const {
    const auto frame = cell_.load();
    if (!frame) return std::unexpected(rpc::Status(rpc::Code::Unavailable, "No frame available"));
    CameraFrame reply;
    reply.set_jpeg_data(*frame->data);
    reply.set_width(frame->width);
    reply.set_height(frame->height);
    return reply;
}

rpc::MethodTable method_table(std::shared_ptr<const WebSocketGrpcService> service) {
    return rpc::MethodTable{
        {std::string(kGetFramePath),
         rpc::unary<google::protobuf::Empty, CameraFrame>(
             [service](google::protobuf::Empty) -> boost::asio::awaitable<std::expected<CameraFrame, rpc::Status>> {
                 co_return service->get_frame();
             })},
    };
}

}  // namespace zuv::websocket
