/*
 * Serves the unary methods of the fake MSP and navigation peers: each handler passes its call log,
 * the mode read at that call and its reply to respond. respond records the call time, then
 * answers, fails with Internal or waits. The modes are atomics loaded on each call, so a test may
 * switch them while the server runs.
 */
#include "fake_peers.hpp"

#include "rpc/unary.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <google/protobuf/empty.pb.h>

namespace zuv::observer::testing_support {

namespace {

namespace asio = boost::asio;

template <typename Reply>
asio::awaitable<std::expected<Reply, rpc::Status>> respond(CallLog& log, Mode mode, Reply reply) {
    // Recorded before the mode is checked, so failed and hung calls are counted too.
    log.record();
    if (mode == Mode::fail) co_return std::unexpected(rpc::Status(rpc::Code::Internal, "fake failure"));
    if (mode == Mode::hang) {
        // Until the caller gives up and the stream is reset.
        asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await never.async_wait(asio::use_awaitable);
    }
    // A hung call still alive after the hour answers normally.
    co_return reply;
}

}  // namespace

rpc::MethodTable FakeMsp::methods() {
    return {
        {"/zuv.msp.MspService/GetPosition", rpc::unary<msp::GetDataRequest, msp::Position>([this](msp::GetDataRequest) {
             return respond(position_calls, position_mode.load(), position);
         })},
        {"/zuv.msp.MspService/GetStatusEx", rpc::unary<msp::GetDataRequest, msp::StatusEx>([this](msp::GetDataRequest) {
             return respond(flags_calls, flags_mode.load(), status);
         })},
        {"/zuv.msp.MspService/GetLastSendRC", rpc::unary<msp::GetDataRequest, msp::RC>([this](msp::GetDataRequest) {
             return respond(rc_calls, rc_mode.load(), rc);
         })},
    };
}

rpc::MethodTable FakeNav::methods() {
    return {
        {"/zuv.nav.NavigationManager/GetCurrentCommand",
         rpc::unary<google::protobuf::Empty, nav::CurrentCommandResponse>([this](google::protobuf::Empty) {
             // Built on each call from the current command.
             nav::CurrentCommandResponse reply;
             reply.set_command(command);
             return respond(calls, mode.load(), reply);
         })},
    };
}

}  // namespace zuv::observer::testing_support
