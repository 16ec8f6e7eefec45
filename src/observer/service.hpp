#pragma once
// ObserverService: how the other services reach the registry. A service asks whether it may
// start (and is held until it may), reports that it is up or has failed; the configuration
// service reports the selected drone; anyone may read the drone state, a service's readiness and
// the drone's capabilities. Each method answers its reply or a status.

#include "observer/drone_state.hpp"
#include "observer/registry.hpp"
#include "rpc/status.hpp"

#include "observer.pb.h"
#include <google/protobuf/empty.pb.h>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>

namespace zuv::observer {

template <typename T>
using Answer = std::expected<T, rpc::Status>;

// How long WaitForService holds a caller whose service is not yet allowed to start.
inline constexpr std::chrono::steady_clock::duration kStartWaitLimit = std::chrono::seconds(20);

class ObserverGrpcService {
public:
    ObserverGrpcService(std::shared_ptr<Registry> registry, std::shared_ptr<SharedDroneState> drone_state,
                        std::chrono::steady_clock::duration start_wait_limit = kStartWaitLimit);

    boost::asio::awaitable<Answer<ReadyResponse>> WaitForService(ServiceRequest request) const;
    Answer<google::protobuf::Empty> NotifyReady(const NotifyRequest& request) const;
    Answer<google::protobuf::Empty> NotifyFailed(const FailedRequest& request) const;
    Answer<google::protobuf::Empty> NotifyDroneSelected(const SelectRequest& request) const;
    Answer<DroneState> GetDroneState(const google::protobuf::Empty& request) const;
    Answer<ReadyResponse> GetServiceReady(const ServiceRequest& request) const;
    Answer<DroneCapabilities> GetDroneCapabilities(const google::protobuf::Empty& request) const;

    [[nodiscard]] const std::shared_ptr<Registry>& registry() const { return registry_; }
    [[nodiscard]] const std::shared_ptr<SharedDroneState>& drone_state() const { return drone_state_; }

private:
    std::shared_ptr<Registry> registry_;
    std::shared_ptr<SharedDroneState> drone_state_;
    std::chrono::steady_clock::duration start_wait_limit_;
};

}  // namespace zuv::observer
