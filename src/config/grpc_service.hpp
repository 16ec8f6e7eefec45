#pragma once
// ConfigGrpcService: the current configuration and the operations of ConfigService on it. The
// twelve getters copy one section of the configuration current when they run; a drone selection
// loads the configuration for the board's model, installs it and tells the observer.

#include "config.pb.h"
#include "core/async_mutex.hpp"
#include "observer.pb.h"
#include "rpc/channel.hpp"
#include "rpc/status.hpp"

#include <google/protobuf/empty.pb.h>

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <expected>
#include <memory>
#include <string_view>

namespace zuv::config {

class ConfigGrpcService {
public:
    // `observer` is the observer's channel; drone selections are reported over it.
    ConfigGrpcService(boost::asio::any_io_executor executor, Config initial, rpc::Channel observer);

    // A copy of the section at `path` (field names from the root, "navigation.command.cmd_yaw"),
    // or Internal "{label} not available" when any level of the path is absent. Logs
    // "gRPC: {label}" at debug first. Both texts must outlive the call (literals do).
    template <typename Reply>
    boost::asio::awaitable<std::expected<Reply, rpc::Status>> get_section(std::string_view label,
                                                                          std::string_view path) const {
        auto found = section(label, path);
        if (!found) co_return std::unexpected(std::move(found.error()));
        Reply reply;
        reply.CopyFrom(*found->message);
        co_return reply;
    }

    // Chooses the model from the board identifier, installs the configuration loaded for it and
    // tells the observer. Selections run one at a time, so the configuration served and the
    // board the observer last heard of always belong together. The new configuration stays
    // even when the observer cannot be told: Internal "Failed to notify observer: {status}".
    boost::asio::awaitable<std::expected<google::protobuf::Empty, rpc::Status>> select_config_by_drone(
        SelectedDroneRequest request);

    // The configuration now served.
    [[nodiscard]] std::shared_ptr<const Config> current() const { return current_.load(); }

private:
    struct Section {
        std::shared_ptr<const Config> snapshot;  // keeps `message` alive
        const google::protobuf::Message* message;
    };
    [[nodiscard]] std::expected<Section, rpc::Status> section(std::string_view label, std::string_view path) const;

    // Never changed in place: a selection swaps in a whole new configuration, and a getter copies
    // from the one it loaded, so a reply holds the configuration from before a swap or after it,
    // never a mix, and no getter waits for a selection.
    std::atomic<std::shared_ptr<const Config>> current_;
    core::AsyncMutex selection_;
    rpc::Channel observer_;
};

}  // namespace zuv::config
