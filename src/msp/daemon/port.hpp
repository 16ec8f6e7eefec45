#pragma once
// What the MspService methods need of the daemon: one GET exchange, one SET command. The
// service holds it behind this port so that its methods can be driven by a scripted daemon in
// tests and by the real one in the service.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "msp/daemon/command.hpp"
#include "msp/methods.hpp"
#include "msp/payload/bytes.hpp"
#include "rpc/status.hpp"

namespace zuv::msp {

class DaemonPort {
public:
    virtual ~DaemonPort() = default;

    // Queues a GET of `code` with an empty payload and awaits its reply. A status when it cannot
    // be queued, when the daemon drops it, or when no reply comes in time.
    virtual boost::asio::awaitable<std::expected<Reply, rpc::Status>> get(std::uint16_t code) = 0;

    // Queues a SET of `code` with `payload`; completes once it is queued or, for
    // `Answer::written`, once the daemon has written it to the link. A status when it cannot be
    // queued.
    virtual boost::asio::awaitable<std::expected<void, rpc::Status>> set(std::uint16_t code, payload::Payload payload,
                                                                         Answer answer) = 0;
};

}  // namespace zuv::msp
