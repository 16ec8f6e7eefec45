/*
 * Turns each MspService call into daemon traffic. For a read, it sends one daemon GET and checks
 * the reply's success flag, then parses the payload with the row's parse function. For a command,
 * it builds the payload from the request, checks its size in `queue`, then sends one daemon SET.
 * The RC command also takes `rc_turn_` and stores its channels in `last_rc_`, but only when the
 * SET was accepted. `LastSentRc` answers from that store. `get_board_info` reuses the GetBoardInfo
 * row, so start-up takes the client's path.
 */
#include "msp/grpc_service.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>
#include <type_traits>
#include <utility>

#include "rpc/unary.hpp"

namespace zuv::msp {

namespace asio = boost::asio;
using rpc::Code;

MspGrpcService::MspGrpcService(asio::any_io_executor executor, std::shared_ptr<DaemonPort> daemon)
    : daemon_(std::move(daemon)),
      rc_turn_(std::move(executor)),
      last_rc_(std::make_shared<const std::vector<std::int32_t>>()) {}

rpc::Status MspGrpcService::failed_exchange(const Reply& reply, std::string_view method_text) {
    // A row's own failed text wins over the daemon's. For example, DxlReadMessage always answers
    // "DXL read failed".
    if (!method_text.empty()) return rpc::Status(Code::Internal, std::string(method_text));
    return rpc::Status(Code::Internal, reply.error.value_or("Unknown error"));
}

template <class Reply>
Answered<Reply> MspGrpcService::serve(const Read<Reply>& method, const GetDataRequest&) {
    auto reply = co_await daemon_->get(method.code);
    // Transport errors from the daemon pass through with their own status code; only a reply with
    // `success == false` becomes Internal.
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (!reply->success) co_return std::unexpected(failed_exchange(*reply, method.failed_text));
    auto parsed = method.parse(reply->data);
    if (!parsed) co_return std::unexpected(rpc::Status(Code::Internal, std::move(parsed.error())));
    co_return std::move(*parsed);
}

Answered<SetDataStatus> MspGrpcService::queue(std::uint16_t code, const payload::Built& built, Answer answer) {
    if (!built) co_return std::unexpected(rpc::Status(Code::InvalidArgument, built.error()));
    // A payload no frame can carry is refused now rather than dropped later by the daemon.
    if (built->size() > payload::kMaxPayload) {
        co_return std::unexpected(rpc::Status(Code::InvalidArgument, std::string(payload::kPayloadTooLarge)));
    }
    auto queued = co_await daemon_->set(code, *built, answer);
    if (!queued) co_return std::unexpected(std::move(queued.error()));
    co_return SetDataStatus{};
}

template <class Req>
Answered<SetDataStatus> MspGrpcService::serve(const Command<Req>& method, const Req& req) {
    co_return co_await queue(method.code, method.build(req), method.answer);
}

Answered<SetDataStatus> MspGrpcService::serve(const RcCommand& method, const SetRawRC& req) {
    const auto built = method.build(req);
    // A refused or oversized payload goes straight to `queue`, which turns it into InvalidArgument
    // without taking the RC turn or touching `last_rc_`.
    if (!built || built->size() > payload::kMaxPayload) co_return co_await queue(method.code, built, Answer::queued);

    const auto turn = co_await rc_turn_.lock();
    // Failing to get the turn is answered as Cancelled, and nothing is queued or remembered.
    if (!turn) co_return std::unexpected(rpc::Status(Code::Cancelled, turn.error().message()));

    auto queued = co_await queue(method.code, built, Answer::queued);
    // Only an accepted SET replaces the remembered channels, so a failed send leaves the previous
    // RC command visible.
    if (queued) {
        last_rc_.store(std::make_shared<const std::vector<std::int32_t>>(req.rc_channels().begin(),
                                                                         req.rc_channels().end()));
    }
    co_return queued;
}

Answered<RC> MspGrpcService::serve(const LastSentRc&, const GetDataRequest&) {
    const auto channels = last_rc_.load();
    RC reply;
    // Copies the channels from the snapshot it loaded, so a concurrent store cannot change this
    // reply halfway.
    reply.mutable_rc_channels()->Add(channels->begin(), channels->end());
    co_return reply;
}

Answered<BoardInfo> MspGrpcService::get_board_info() {
    co_return co_await serve(std::get<Read<BoardInfo>>(kMethods), GetDataRequest{});
}

rpc::MethodTable method_table(std::shared_ptr<MspGrpcService> service) {
    return rpc::rows_table(kServicePrefix, kMethods, std::move(service));
}

}  // namespace zuv::msp
