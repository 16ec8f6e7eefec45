#pragma once
// WebSocketBridge: GetFrame hands local clients a copy of the newest camera image.

#include "rpc/method.hpp"
#include "rpc/status.hpp"
#include "websocket/frame_cell.hpp"

#include "websocket.pb.h"
#include <google/protobuf/empty.pb.h>

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>

namespace zuv::websocket {

inline constexpr std::string_view kGetFramePath = "/zuv.websocket.WebSocketBridge/GetFrame";

class WebSocketGrpcService {
public:
    explicit WebSocketGrpcService(FrameCell cell) : cell_(std::move(cell)) {}

    // The current frame copied into the reply; Unavailable "No frame available" before the first.
    [[nodiscard]] std::expected<CameraFrame, rpc::Status> get_frame() const;

private:
    FrameCell cell_;
};

rpc::MethodTable method_table(std::shared_ptr<const WebSocketGrpcService> service);

}  // namespace zuv::websocket
