#pragma once
// The method table of ObserverService: each path, exact and case-sensitive, to its method on the
// one shared service object.

#include "observer/service.hpp"
#include "rpc/method.hpp"

#include <memory>

namespace zuv::observer {

rpc::MethodTable observer_methods(std::shared_ptr<const ObserverGrpcService> service);

}  // namespace zuv::observer
