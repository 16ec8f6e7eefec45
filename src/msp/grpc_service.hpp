#pragma once
// MspGrpcService: the one object behind MspService. Every read is one GET through the daemon
// and every command one SET; what differs per method is only its row in the method table.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include "core/async_mutex.hpp"
#include "msp/daemon/port.hpp"
#include "msp/methods.hpp"
#include "rpc/method.hpp"
#include "rpc/status.hpp"

namespace zuv::msp {

template <class Reply>
using Answered = boost::asio::awaitable<std::expected<Reply, rpc::Status>>;

class MspGrpcService {
public:
    MspGrpcService(boost::asio::any_io_executor executor, std::shared_ptr<DaemonPort> daemon);

    // The common frame of every read: a status from the daemon as it is; a failed exchange as
    // Internal with the daemon's text (or the method's own); then the payload's layout.
    template <class Reply>
    Answered<Reply> serve(const Read<Reply>& method, const GetDataRequest& req);
    // The common frame of every command: checks and payload first, then one SET.
    template <class Req>
    Answered<SetDataStatus> serve(const Command<Req>& method, const Req& req);
    Answered<SetDataStatus> serve(const RcCommand& method, const SetRawRC& req);
    Answered<RC> serve(const LastSentRc& method, const GetDataRequest& req);

    // The board identity, read at start-up exactly as a client would read it.
    Answered<BoardInfo> get_board_info();

private:
    Answered<SetDataStatus> queue(std::uint16_t code, const payload::Built& built, Answer answer);
    static rpc::Status failed_exchange(const Reply& reply, std::string_view method_text);

    std::shared_ptr<DaemonPort> daemon_;
    // RC commands are queued one at a time and each is remembered in the same step, so the
    // remembered channels are always those of the RC command queued last.
    core::AsyncMutex rc_turn_;
    std::atomic<std::shared_ptr<const std::vector<std::int32_t>>> last_rc_;
};

// The 41 rows of MspService for the gRPC server, each calling `service`.
rpc::MethodTable method_table(std::shared_ptr<MspGrpcService> service);

inline constexpr std::string_view kServicePrefix = "/zuv.msp.MspService/";

}  // namespace zuv::msp
