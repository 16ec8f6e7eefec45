/*
 * Builds the RPC method tables of two test peers, an observer and a configuration service, whose
 * answers all come from one shared PeerScript. Each handler except GetDroneState first adds a line
 * to the shared CallLog. A handler then reads the script under its mutex and either fails with the
 * scripted status or returns the scripted value. Tests change the script through edit while the
 * servers run, so each answer reflects the script at the moment of that call.
 */
#pragma once
// Stand-ins for the bridge's peers: an observer (handshake calls and GetDroneState) and a
// configuration service (GetCameraConfig), scriptable while they run and recording every call.

#include "msp_service/peers.hpp"
#include "rpc/server.hpp"
#include "rpc/unary.hpp"

#include "config.pb.h"
#include "observer.pb.h"
#include <google/protobuf/empty.pb.h>

#include <mutex>
#include <optional>

namespace zuv::websocket::testing {

using msp::testing::CallLog;

// Scripted answers shared by every handler; the public fields are meant to be touched only inside
// edit or read, which hold mutex_ for the whole callback.
class PeerScript {
public:
    template <typename F>
    void edit(F f) {
        std::lock_guard lock(mutex_);
        f(*this);
    }
    template <typename F>
    auto read(F f) {
        std::lock_guard lock(mutex_);
        return f(*this);
    }

    // When set, WaitForService fails with this status instead of answering ready; the other
    // refusals work the same way for their own calls.
    std::optional<rpc::Status> wait_refusal;
    std::optional<rpc::Status> notify_ready_refusal;
    std::string camera_url;
    std::optional<rpc::Status> camera_refusal;
    observer::DroneState drone_state;
    std::optional<rpc::Status> state_refusal;
    // Incremented by every GetDroneState call, refused or not, inside the same lock that reads the
    // state.
    int state_calls = 0;

private:
    std::mutex mutex_;
};

template <class R>
using Out = boost::asio::awaitable<std::expected<R, rpc::Status>>;

inline rpc::MethodTable observer_methods(std::shared_ptr<PeerScript> script, std::shared_ptr<CallLog> log) {
    using namespace zuv::observer;
    using google::protobuf::Empty;
    return rpc::MethodTable{
        {"/zuv.observer.ObserverService/WaitForService",
         rpc::unary<ServiceRequest, ReadyResponse>([script, log](ServiceRequest req) -> Out<ReadyResponse> {
             log->add("WaitForService " + req.service_name());
             // The optional is copied out under the lock, so the refusal is used after the mutex
             // has been released.
             if (auto refusal = script->read([](auto& s) { return s.wait_refusal; })) co_return std::unexpected(*refusal);
             ReadyResponse r;
             r.set_ready(true);
             co_return r;
         })},
        {"/zuv.observer.ObserverService/NotifyReady",
         rpc::unary<NotifyRequest, Empty>([script, log](NotifyRequest req) -> Out<Empty> {
             log->add("NotifyReady " + req.service_name());
             if (auto refusal = script->read([](auto& s) { return s.notify_ready_refusal; })) co_return std::unexpected(*refusal);
             co_return Empty{};
         })},
        {"/zuv.observer.ObserverService/NotifyFailed",
         rpc::unary<FailedRequest, Empty>([log](FailedRequest req) -> Out<Empty> {
             // NotifyFailed has no scripted refusal: it only logs and succeeds.
             log->add("NotifyFailed " + req.service_name());
             co_return Empty{};
         })},
        {"/zuv.observer.ObserverService/GetDroneState",
         rpc::unary<Empty, DroneState>([script](Empty) -> Out<DroneState> {
             // Counting and reading in one locked callback keeps state_calls and the returned
             // state consistent with each other.
             auto [refusal, state] = script->read([](auto& s) {
                 ++s.state_calls;
                 return std::pair(s.state_refusal, s.drone_state);
             });
             if (refusal) co_return std::unexpected(*refusal);
             co_return state;
         })},
    };
}

inline rpc::MethodTable config_methods(std::shared_ptr<PeerScript> script, std::shared_ptr<CallLog> log) {
    using namespace zuv::config;
    return rpc::MethodTable{
        {"/zuv.config.ConfigService/GetCameraConfig",
         rpc::unary<GetConfigRequest, CameraConfig>([script, log](GetConfigRequest) -> Out<CameraConfig> {
             log->add("GetCameraConfig");
             auto [refusal, url] = script->read([](auto& s) { return std::pair(s.camera_refusal, s.camera_url); });
             if (refusal) co_return std::unexpected(*refusal);
             CameraConfig c;
             c.set_url(url);
             co_return c;
         })},
    };
}

}  // namespace zuv::websocket::testing
