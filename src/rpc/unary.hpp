#pragma once
// The typed layer: method-table rows and client calls on generated records.
//
//   rpc::MethodTable table{
//       {"/zuv.msp.MspService/GetAttitude",
//        rpc::unary<msp::GetDataRequest, msp::Attitude>(
//            [svc](msp::GetDataRequest req) { return svc->get_attitude(std::move(req)); })},
//   };
//   auto reply = co_await rpc::call<msp::Attitude>(channel, "/zuv.msp.MspService/GetAttitude", request);

#include "rpc/channel.hpp"
#include "rpc/message_codec.hpp"
#include "rpc/method.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace zuv::rpc {

namespace detail {

template <typename Req, typename Reply, typename Handler>
class TypedCall final : public UnaryCall {
public:
    explicit TypedCall(std::shared_ptr<Handler> handler) : handler_(std::move(handler)) {}

    std::optional<Status> accept(std::string_view payload) override {
        if (request_) {
            Req later;  // later messages are checked, then dropped
            if (auto err = decode_message(payload, later)) return Status(Code::Internal, std::move(*err));
            return std::nullopt;
        }
        Req req;
        if (auto err = decode_message(payload, req)) return Status(Code::Internal, std::move(*err));
        request_ = std::move(req);
        return std::nullopt;
    }

    boost::asio::awaitable<RawReply> run() override {
        auto handler = handler_;  // the call object may go while the handler runs
        std::expected<Reply, Status> result = co_await std::invoke(*handler, std::move(*request_));
        if (!result) co_return std::unexpected(std::move(result.error()));
        co_return encode_message(*result);
    }

private:
    std::shared_ptr<Handler> handler_;
    std::optional<Req> request_;
};

}  // namespace detail

// A method row's handler: `Handler(Req) -> awaitable<std::expected<Reply, Status>>`.
template <typename Req, typename Reply, typename Handler>
Method unary(Handler handler) {
    auto shared = std::make_shared<Handler>(std::move(handler));
    return [shared]() -> std::unique_ptr<UnaryCall> {
        return std::make_unique<detail::TypedCall<Req, Reply, Handler>>(shared);
    };
}

// A service's rows from its method table (a tuple of rows, each with `name` and the types
// `Request` and `Response`, kept in static storage): path `prefix` + name, each calling
// `service->serve(row, request)`.
template <typename Service, typename Rows>
MethodTable rows_table(std::string_view prefix, const Rows& rows, std::shared_ptr<Service> service) {
    MethodTable table;
    const auto add = [&](const auto& row) {
        using Row = std::remove_cvref_t<decltype(row)>;
        using Req = typename Row::Request;
        using Reply = typename Row::Response;
        table.add(std::string(prefix) + std::string(row.name),
                  unary<Req, Reply>([service, &row](Req req) -> boost::asio::awaitable<std::expected<Reply, Status>> {
                      co_return co_await service->serve(row, req);
                  }));
    };
    std::apply([&](const auto&... row) { (add(row), ...); }, rows);
    return table;
}

// One typed unary call on `channel`.
template <typename Reply, typename Req>
boost::asio::awaitable<std::expected<Reply, Status>> call(const Channel& channel, std::string path, const Req& request,
                                                          CallOptions options = {}) {
    auto raw = co_await channel.unary(std::move(path), detail::encode_message(request), options);
    if (!raw) co_return std::unexpected(std::move(raw.error()));
    Reply reply;
    if (auto err = detail::decode_message(*raw, reply)) co_return std::unexpected(Status(Code::Internal, std::move(*err)));
    co_return reply;
}

}  // namespace zuv::rpc
