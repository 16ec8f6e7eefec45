#pragma once
// GpioGrpcService: SetPin and GetPin over the one shared link to the ESP32. Every failure reaches
// the client as a status; no reply carries `success` false.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>

#include "gpio.pb.h"
#include "gpio/transport/link.hpp"
#include "rpc/status.hpp"

namespace zuv::gpio {

using Answer = boost::asio::awaitable<std::expected<PinResponse, rpc::Status>>;

class GpioGrpcService {
public:
    explicit GpioGrpcService(std::shared_ptr<transport::Link> esp32) : esp32_(std::move(esp32)) {}

    Answer SetPin(SetPinRequest request) const;
    Answer GetPin(GetPinRequest request) const;

private:
    std::shared_ptr<transport::Link> esp32_;
};

}  // namespace zuv::gpio
