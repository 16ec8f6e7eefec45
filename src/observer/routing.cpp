/*
 * Builds the ObserverService method table: each row joins the fixed path prefix with a method name
 * and wraps a member of the shared service object in an rpc::unary handler. Two invoke overloads
 * give synchronous and awaitable members the same coroutine shape.
 */
#include "observer/routing.hpp"

#include "rpc/unary.hpp"

#include <string>
#include <utility>

namespace zuv::observer {

namespace {

namespace asio = boost::asio;
using Service = std::shared_ptr<const ObserverGrpcService>;
using google::protobuf::Empty;

constexpr std::string_view kPrefix = "/zuv.observer.ObserverService/";

// The member pointer's type picks the invoke overload: Immediate members take the request by const
// reference and answer at once, while Waiting members take it by value and are awaited.
template <typename Req, typename Reply>
using Immediate = Answer<Reply> (ObserverGrpcService::*)(const Req&) const;
template <typename Req, typename Reply>
using Waiting = asio::awaitable<Answer<Reply>> (ObserverGrpcService::*)(Req) const;

// Each call holds a reference to the service object for as long as it runs.
template <typename Req, typename Reply>
asio::awaitable<Answer<Reply>> invoke(Service svc, Immediate<Req, Reply> fn, Req req) {
    co_return ((*svc).*fn)(req);
}
template <typename Req, typename Reply>
asio::awaitable<Answer<Reply>> invoke(Service svc, Waiting<Req, Reply> fn, Req req) {
    co_return co_await ((*svc).*fn)(std::move(req));
}

template <typename Req, typename Reply, typename Fn>
rpc::MethodRow row(std::string_view method, const Service& svc, Fn fn) {
    // E.g. "GetDroneState" becomes "/zuv.observer.ObserverService/GetDroneState"; the handler
    // captures the shared_ptr by value, so the service lives as long as any copy of the handler.
    return {std::string(kPrefix) + std::string(method),
            rpc::unary<Req, Reply>([svc, fn](Req req) { return invoke<Req, Reply>(svc, fn, std::move(req)); })};
}

}  // namespace

rpc::MethodTable observer_methods(std::shared_ptr<const ObserverGrpcService> svc) {
    using S = ObserverGrpcService;
    rpc::MethodTable table;
    for (auto& r : {
             row<ServiceRequest, ReadyResponse>("WaitForService", svc, &S::WaitForService),
             row<NotifyRequest, Empty>("NotifyReady", svc, &S::NotifyReady),
             row<FailedRequest, Empty>("NotifyFailed", svc, &S::NotifyFailed),
             row<SelectRequest, Empty>("NotifyDroneSelected", svc, &S::NotifyDroneSelected),
             row<Empty, DroneState>("GetDroneState", svc, &S::GetDroneState),
             row<ServiceRequest, ReadyResponse>("GetServiceReady", svc, &S::GetServiceReady),
             row<Empty, DroneCapabilities>("GetDroneCapabilities", svc, &S::GetDroneCapabilities),
         }) {
        table.add(r.path, r.method);
    }
    return table;
}

}  // namespace zuv::observer
