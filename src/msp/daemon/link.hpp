/*
 * Adapts a DaemonClient to DaemonPort. Each call forwards to the client and turns a LinkError into
 * an rpc::Status through status_of, passing a reply or success through as it is.
 */
#pragma once
// The service's port onto the real daemon: the daemon's failures of the path to it become the
// statuses the methods answer with.

#include "msp/daemon/daemon.hpp"
#include "msp/daemon/port.hpp"

namespace zuv::msp {

class DaemonLink final : public DaemonPort {
public:
    explicit DaemonLink(DaemonClient client) : client_(std::move(client)) {}

    boost::asio::awaitable<std::expected<Reply, rpc::Status>> get(std::uint16_t code) override {
        // GETs always go out with an empty payload, the client's default.
        auto reply = co_await client_.get(code);
        if (!reply) co_return std::unexpected(status_of(reply.error()));
        co_return std::move(*reply);
    }

    boost::asio::awaitable<std::expected<void, rpc::Status>> set(std::uint16_t code, payload::Payload payload,
                                                                 Answer answer) override {
        auto queued = co_await client_.set(code, std::move(payload),
                                           answer == Answer::written ? SetCompletion::written : SetCompletion::queued);
        if (!queued) co_return std::unexpected(status_of(queued.error()));
        co_return std::expected<void, rpc::Status>{};
    }

private:
    // Only deadline_exceeded becomes DeadlineExceeded; every other kind becomes Internal, and the
    // message is kept as the status text.
    static rpc::Status status_of(const LinkError& e) {
        return rpc::Status(e.kind == LinkErrorKind::deadline_exceeded ? rpc::Code::DeadlineExceeded : rpc::Code::Internal,
                           e.message);
    }

    DaemonClient client_;
};

}  // namespace zuv::msp
