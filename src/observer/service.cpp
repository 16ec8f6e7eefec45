#include "observer/service.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <utility>

namespace zuv::observer {

namespace {

namespace asio = boost::asio;
using rpc::Code;
using rpc::Status;

std::unexpected<Status> refuse(Code code, std::string message) { return std::unexpected(Status(code, std::move(message))); }

std::unexpected<Status> disabled(const std::string& name) {
    return refuse(Code::PermissionDenied, fmt::format("{} disabled for current drone", name));
}

bool decides_wait(ServiceStatus s) { return s != ServiceStatus::Blocked && s != ServiceStatus::Starting; }

// Looks at the current value first, then at every announced change, until one decides the wait.
asio::awaitable<ServiceStatus> wait_for_decision(StatusReceiver& rx) {
    for (;;) {
        const auto status = rx.borrow_and_update();
        if (decides_wait(status)) co_return status;
        co_await rx.changed();
    }
}

DroneCapabilities to_message(const Capabilities& caps) {
    DroneCapabilities m;
    m.set_has_navigation(caps.has_navigation);
    m.set_has_vision(caps.has_vision);
    m.set_vision_mode(caps.vision_mode);
    m.set_has_ws_bridge(caps.has_ws_bridge);
    m.set_has_telemetry_relay(caps.has_telemetry_relay);
    m.set_has_gpio(caps.has_gpio);
    m.set_has_dxl(caps.has_dxl);
    return m;
}

ReadyResponse ready(bool value) {
    ReadyResponse r;
    r.set_ready(value);
    return r;
}

}  // namespace

ObserverGrpcService::ObserverGrpcService(std::shared_ptr<Registry> registry,
                                         std::shared_ptr<SharedDroneState> drone_state,
                                         std::chrono::steady_clock::duration start_wait_limit)
    : registry_(std::move(registry)), drone_state_(std::move(drone_state)), start_wait_limit_(start_wait_limit) {}

asio::awaitable<Answer<ReadyResponse>> ObserverGrpcService::WaitForService(ServiceRequest request) const {
    const std::string& name = request.service_name();
    const auto id = service_id_from_name(name);
    if (!id) co_return refuse(Code::InvalidArgument, fmt::format("unknown service: {}", name));
    // The drone's refusal comes before the status: it refuses a service of any status.
    if (!capability_allows(registry_->capabilities(), *id)) co_return disabled(name);

    // Keep the registry alive for the whole wait even if the service object goes first.
    const auto registry = registry_;
    auto rx = registry->status_receiver(*id);
    auto status = rx.borrow_and_update();
    if (!decides_wait(status)) {
        using namespace asio::experimental::awaitable_operators;
        // One deadline per call, set when the wait begins; changes of status do not renew it.
        asio::steady_timer deadline(co_await asio::this_coro::executor, start_wait_limit_);
        auto outcome = co_await (wait_for_decision(rx) || deadline.async_wait(asio::use_awaitable));
        if (outcome.index() == 1) co_return refuse(Code::DeadlineExceeded, "превышено время ожидания для запуска");
        status = std::get<0>(outcome);
        // A caller that went away while it waited is let through by nobody. Its reset reaches
        // this call before any promotion handled in the same turn wakes it, so a waiter woken
        // together with its own cancellation marks nothing.
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
            co_return refuse(Code::Cancelled, "operation was cancelled");
        }
    }
    switch (status) {
        case ServiceStatus::Failed:
            co_return refuse(Code::Unavailable, fmt::format("{} упал или зависимость упала", name));
        case ServiceStatus::Disabled: co_return disabled(name);
        default:
            // Ready or Running. A second caller let through alongside the first finds Starting
            // here and changes nothing; it is let through all the same.
            registry->mark_starting(*id);
            co_return ready(true);
    }
}

Answer<google::protobuf::Empty> ObserverGrpcService::NotifyReady(const NotifyRequest& request) const {
    const auto id = service_id_from_name(request.service_name());
    if (!id) return refuse(Code::InvalidArgument, fmt::format("неизвестный сервис: {}", request.service_name()));
    switch (registry_->mark_running(*id)) {
        case ServiceStatus::Starting:
        // A service stopped by a signal sends no report and stays Running; when it starts again,
        // its readiness is no news and must not fail the restart.
        case ServiceStatus::Running: return google::protobuf::Empty{};
        default: return refuse(Code::FailedPrecondition, "не удалось перевести сервис в статус запущенного");
    }
}

Answer<google::protobuf::Empty> ObserverGrpcService::NotifyFailed(const FailedRequest& request) const {
    const auto id = service_id_from_name(request.service_name());
    if (!id) return refuse(Code::InvalidArgument, fmt::format("неизвестный сервис: {}", request.service_name()));
    registry_->mark_failed(*id);
    return google::protobuf::Empty{};
}

Answer<google::protobuf::Empty> ObserverGrpcService::NotifyDroneSelected(const SelectRequest& request) const {
    registry_->select_drone(request.board());
    return google::protobuf::Empty{};
}

Answer<DroneState> ObserverGrpcService::GetDroneState(const google::protobuf::Empty&) const {
    return drone_state_->copy();
}

Answer<ReadyResponse> ObserverGrpcService::GetServiceReady(const ServiceRequest& request) const {
    const auto statuses = registry_->read([](const ObserverState& st) { return st.statuses; });
    const auto id = service_id_from_name(request.service_name());
    if (!id) return ready(false);
    const auto s = statuses[index_of(*id)];
    return ready(s == ServiceStatus::Running || s == ServiceStatus::Disabled);
}

Answer<DroneCapabilities> ObserverGrpcService::GetDroneCapabilities(const google::protobuf::Empty&) const {
    const auto caps = registry_->capabilities();
    if (!caps) return refuse(Code::Unavailable, "Drone not selected yet");
    return to_message(*caps);
}

}  // namespace zuv::observer
