/*
 * Adapts a byte-level handler into a Method factory. raw_unary shares one handler among all calls,
 * and each call object keeps the first request payload and hands it over when run.
 */
#include "rpc/method.hpp"

namespace zuv::rpc {
namespace {

class RawCall final : public UnaryCall {
public:
    explicit RawCall(std::shared_ptr<const RawHandler> handler) : handler_(std::move(handler)) {}
    std::optional<Status> accept(std::string_view payload) override {
        if (!first_) first_ = std::string(payload);
        return std::nullopt;
    }
    // Relies on accept having kept a payload; the connection answers a body with no message itself
    // and never runs this.
    boost::asio::awaitable<RawReply> run() override { return (*handler_)(std::move(*first_)); }

private:
    // Shared so that a coroutine lambda's captures outlive the call.
    std::shared_ptr<const RawHandler> handler_;
    std::optional<std::string> first_;
};

}  // namespace

Method raw_unary(RawHandler handler) {
    auto shared = std::make_shared<const RawHandler>(std::move(handler));
    return [shared]() -> std::unique_ptr<UnaryCall> { return std::make_unique<RawCall>(shared); };
}

}  // namespace zuv::rpc
