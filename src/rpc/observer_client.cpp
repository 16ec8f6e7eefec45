/*
 * Client side of the observer handshake: each RPC puts the service name into its request and sends
 * it as a unary call over the held channel, giving the typed reply or the status. run_admitted
 * sequences the calls. WaitForService comes first, then the body runs with an Admission that can
 * send NotifyReady, and NotifyFailed is sent only when the body fails without being cancelled.
 */
#include "rpc/observer_client.hpp"

#include "rpc/unary.hpp"

#include <boost/asio/this_coro.hpp>

namespace zuv::rpc {

namespace asio = boost::asio;

namespace {

// Full gRPC method paths of the observer service, in the "/package.Service/Method" form.
constexpr const char* kWaitForService = "/zuv.observer.ObserverService/WaitForService";
constexpr const char* kNotifyReady = "/zuv.observer.ObserverService/NotifyReady";
constexpr const char* kNotifyFailed = "/zuv.observer.ObserverService/NotifyFailed";

}  // namespace

asio::awaitable<core::Result<ObserverClient>> ObserverClient::connect(asio::any_io_executor executor,
                                                                      asio::ip::tcp::endpoint observer) {
    auto channel = co_await Channel::connect(std::move(executor), observer);
    // A connection failure is passed on unchanged, so no client exists without a channel.
    if (!channel) co_return std::unexpected(std::move(channel.error()));
    co_return ObserverClient(std::move(*channel));
}

asio::awaitable<std::expected<zuv::observer::ReadyResponse, Status>> ObserverClient::wait_for_service(
    std::string service_name) const {
    zuv::observer::ServiceRequest req;
    req.set_service_name(std::move(service_name));
    co_return co_await call<zuv::observer::ReadyResponse>(channel_, kWaitForService, req);
}

asio::awaitable<std::expected<google::protobuf::Empty, Status>> ObserverClient::notify_ready(
    std::string service_name) const {
    zuv::observer::NotifyRequest req;
    req.set_service_name(std::move(service_name));
    co_return co_await call<google::protobuf::Empty>(channel_, kNotifyReady, req);
}

asio::awaitable<std::expected<google::protobuf::Empty, Status>> ObserverClient::notify_failed(
    std::string service_name) const {
    zuv::observer::FailedRequest req;
    req.set_service_name(std::move(service_name));
    co_return co_await call<google::protobuf::Empty>(channel_, kNotifyFailed, req);
}

asio::awaitable<core::Result<void>> Admission::notify_ready() const {
    auto reply = co_await observer_.notify_ready(service_name_);
    // A refused NotifyReady becomes a plain error through the status's to_error.
    if (!reply) co_return std::unexpected(reply.error().to_error());
    co_return core::Result<void>{};
}

asio::awaitable<core::Result<HandshakeEnd>> run_admitted(ObserverClient observer, std::string service_name,
                                                         PermissionDenied denied, AdmittedBody body) {
    auto admitted = co_await observer.wait_for_service(service_name);
    if (!admitted) {
        // Only PermissionDenied under the disables policy ends without error; a caller passing
        // fails gets that refusal back as an error like any other.
        if (admitted.error().code == Code::PermissionDenied && denied == PermissionDenied::disables) {
            co_return HandshakeEnd::disabled;
        }
        co_return std::unexpected(admitted.error().to_error());
    }
    // The Admission holds copies of the client and name; copies share the channel, so the body's
    // reports use the same connection.
    const Admission admission(observer, service_name);
    auto outcome = co_await body(admission);
    if (outcome) co_return HandshakeEnd::finished;
    // A body stopped by the shutdown signal is not a failure the observer hears of.
    if ((co_await asio::this_coro::cancellation_state).cancelled() == asio::cancellation_type::none) {
        (void)co_await observer.notify_failed(service_name);
    }
    // The body's own error is returned whatever NotifyFailed came to.
    co_return std::unexpected(std::move(outcome.error()));
}

}  // namespace zuv::rpc
