/*
 * Serves the configuration service's section lookups and drone selection over one Config snapshot
 * that is swapped atomically. section loads the current snapshot once and walks the dotted path by
 * reflection. It returns both the snapshot and a pointer into it, which get_section then copies.
 * select_config_by_drone takes the async mutex, swaps in the configuration loaded for the board's
 * model, then calls the observer.
 */
#include "config/grpc_service.hpp"

#include "config/defaults.hpp"
#include "config/loader.hpp"
#include "core/log.hpp"
#include "rpc/unary.hpp"

#include <fmt/format.h>

namespace zuv::config {

namespace pb = google::protobuf;

namespace {
constexpr std::string_view log_target = "zuv_api_config::grpc_service";
constexpr std::string_view notify_drone_selected_path = "/zuv.observer.ObserverService/NotifyDroneSelected";
}  // namespace

ConfigGrpcService::ConfigGrpcService(boost::asio::any_io_executor executor, Config initial, rpc::Channel observer)
    : current_(std::make_shared<const Config>(std::move(initial))), selection_(std::move(executor)),
      observer_(std::move(observer)) {}

std::expected<ConfigGrpcService::Section, rpc::Status> ConfigGrpcService::section(std::string_view label,
                                                                                  std::string_view path) const {
    core::log::debug(log_target, "gRPC: {}", label);
    // Loading the snapshot once means every level of the walk, and the later copy, read the same
    // configuration even if a selection swaps current_ in the meantime.
    Section found{current_.load(), nullptr};
    const pb::Message* message = found.snapshot.get();
    // An empty path leaves message at the root, so the whole Config is the section.
    while (!path.empty()) {
        const auto dot = path.find('.');
        const auto name = path.substr(0, dot);
        path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
        const auto* field = message->GetDescriptor()->FindFieldByName(std::string(name));
        const auto* refl = message->GetReflection();
        // HasField stops the walk at an unset sub-message instead of descending into its default
        // instance.
        if (field == nullptr || !refl->HasField(*message, field)) {
            return std::unexpected(rpc::Status(rpc::Code::Internal, fmt::format("{} not available", label)));
        }
        message = &refl->GetMessage(*message, field);
    }
    found.message = message;
    return found;
}

boost::asio::awaitable<std::expected<pb::Empty, rpc::Status>> ConfigGrpcService::select_config_by_drone(
    SelectedDroneRequest request) {
    const auto guard = co_await selection_.lock();
    if (!guard) co_return std::unexpected(rpc::Status(rpc::Code::Cancelled, guard.error().message()));
    const DroneModel model = model_for_board(request.name());
    core::log::info(log_target, "Выбрана конфигурация для квадрокоптера: {}", model_name(model));
    // A blocking read of one small file on this worker; the other worker keeps serving.
    current_.store(std::make_shared<const Config>(load_config(model)));

    observer::SelectRequest notify;
    notify.set_board(request.name());
    // The guard is still held during this call, so the next selection waits until the notification
    // succeeds or fails.
    auto told = co_await rpc::call<pb::Empty>(observer_, std::string(notify_drone_selected_path), notify);
    if (!told) co_return std::unexpected(rpc::Status(rpc::Code::Internal, "Failed to notify observer: " + told.error().display()));
    co_return pb::Empty{};
}

}  // namespace zuv::config
