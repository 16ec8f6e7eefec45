#pragma once
// The observer handshake that every service but the observer runs: ask permission to start
// (WaitForService), report readiness (NotifyReady), and report a failure after admission
// (NotifyFailed), each a plain unary call on one channel to the observer.

#include "core/error.hpp"
#include "rpc/channel.hpp"
#include "rpc/status.hpp"

#include "observer.pb.h"
#include <google/protobuf/empty.pb.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <expected>
#include <functional>
#include <string>

namespace zuv::rpc {

class ObserverClient {
public:
    explicit ObserverClient(Channel channel) : channel_(std::move(channel)) {}

    // One eager connection attempt, no retry: the error "transport error" when it fails.
    static boost::asio::awaitable<core::Result<ObserverClient>> connect(boost::asio::any_io_executor executor,
                                                                        boost::asio::ip::tcp::endpoint observer);

    // Copies share the channel. No call carries a deadline.
    [[nodiscard]] boost::asio::awaitable<std::expected<zuv::observer::ReadyResponse, Status>> wait_for_service(
        std::string service_name) const;
    [[nodiscard]] boost::asio::awaitable<std::expected<google::protobuf::Empty, Status>> notify_ready(
        std::string service_name) const;
    [[nodiscard]] boost::asio::awaitable<std::expected<google::protobuf::Empty, Status>> notify_failed(
        std::string service_name) const;

    [[nodiscard]] const Channel& channel() const { return channel_; }

private:
    Channel channel_;
};

// Whether a PermissionDenied refusal means "disabled for this drone" (an end without error) or
// is an error like any other refusal (the gateway).
enum class PermissionDenied { disables, fails };

enum class HandshakeEnd { disabled, finished };

// What the service body holds once admitted.
class Admission {
public:
    Admission(ObserverClient observer, std::string service_name)
        : observer_(std::move(observer)), service_name_(std::move(service_name)) {}

    // NotifyReady with the service's name; a refusal is an error whose display is the status's.
    [[nodiscard]] boost::asio::awaitable<core::Result<void>> notify_ready() const;
    [[nodiscard]] const ObserverClient& observer() const { return observer_; }
    [[nodiscard]] const std::string& service_name() const { return service_name_; }

private:
    ObserverClient observer_;
    std::string service_name_;
};

using AdmittedBody = std::function<boost::asio::awaitable<core::Result<void>>(const Admission&)>;

// The whole handshake around a service body, in order:
// 1. WaitForService; a reply admits (its `ready` is not looked at). PermissionDenied ends with
//    `disabled` when `denied` says so; any other refusal ends with the status as the error.
//    Neither sends a report.
// 2. The body runs; it calls Admission::notify_ready once its start-up has succeeded.
// 3. When the body fails, NotifyFailed is sent exactly once (its outcome ignored) and the body's
//    error is returned. A body that ends by cancellation (the shutdown signal won) sends nothing.
boost::asio::awaitable<core::Result<HandshakeEnd>> run_admitted(ObserverClient observer, std::string service_name,
                                                               PermissionDenied denied, AdmittedBody body);

}  // namespace zuv::rpc
