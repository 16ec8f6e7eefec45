#pragma once
// The method table of zuv.config.ConfigService: thirteen unary methods by their exact paths.

#include "config/grpc_service.hpp"
#include "rpc/method.hpp"

#include <memory>

namespace zuv::config {

rpc::MethodTable config_service_methods(std::shared_ptr<ConfigGrpcService> service);

}  // namespace zuv::config
