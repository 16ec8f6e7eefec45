/*
 * Turns a request head into either a final answer or a dispatch to one route, runs that route's
 * single backend call, and adds cross-origin headers on the way out. decide runs first on every
 * request. When it yields Dispatch, the connection reads the body only if reads_body is set, then
 * awaits handle. finish is applied to every answer, whichever step produced it. routes_ and the
 * by_path_ index are fixed once the constructor returns.
 */
#include "gateway/router.hpp"

#include "core/log.hpp"
#include "gateway/origin.hpp"
#include "proto/json.hpp"
#include "rpc/message_codec.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace zuv::gateway {

namespace asio = boost::asio;

namespace {

// The request headers whose values can change an answer; finish appends them to the vary header.
constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";

// GET routes also accept HEAD, so a 405 on a GET route lists both methods.
std::string_view allowed_methods(routers::Verb verb) { return verb == routers::Verb::Get ? "GET,HEAD" : "POST"; }

bool method_matches(routers::Verb verb, std::string_view method) {
    return verb == routers::Verb::Get ? (method == "GET" || method == "HEAD") : method == "POST";
}

// Turns a JSON-layer rejection into a final answer with its own status, content type and text.
Response rejection(const proto::JsonRejection& r) {
    return Response{r.status, {{"content-type", std::string(proto::kJsonRejectionContentType)}}, r.text};
}

}  // namespace

// by_path_ keys are views into routes_[i].path, taken only after routes_ owns the moved vector;
// routes_ is never changed afterwards, so the views stay valid. A false from emplace means two
// rows share one full path.
Router::Router(std::vector<Route> routes) : routes_(std::move(routes)) {
    for (std::size_t i = 0; i < routes_.size(); ++i) {
        if (!by_path_.emplace(routes_[i].path, i).second) {
            std::fprintf(stderr, "gateway: route %s registered twice\n", routes_[i].path.c_str());
            std::abort();
        }
    }
}

const Route* Router::find(std::string_view path) const {
    const auto it = by_path_.find(path);
    return it == by_path_.end() ? nullptr : &routes_[it->second];
}

Router::Decision Router::decide(const RequestHead& head) const {
    // A page of another site that had its name pointed at this machine sends its own name as the
    // host; it reaches nothing here.
    if (head.host && !host_allowed(*head.host)) return Response::empty(421);
    const Route* route = find(head.path());
    // OPTIONS is answered here for any path, known or not, with 200, the same allowed methods and
    // headers, and a preflight cache of 3600 s.
    if (head.method == "OPTIONS") {
        Response preflight = Response::empty(200);
        preflight.headers = {{"access-control-allow-methods", "GET,POST"},
                             {"access-control-allow-headers", "content-type"},
                             {"access-control-max-age", "3600"}};
        // Only routes with lists_allow add this header, e.g. OPTIONS /zuv-api/gateway/dxl/ping
        // also gets allow: POST.
        if (route && route->lists_allow) preflight.headers.emplace_back("allow", std::string(allowed_methods(route->verb)));
        return preflight;
    }
    if (!route) return Response::empty(404);
    // A known path with the wrong method gets 405 naming the route's own methods: a POST to
    // /zuv-api/gateway/msp/status is answered with allow: GET,HEAD.
    if (!method_matches(route->verb, head.method)) {
        Response refused = Response::empty(405);
        refused.headers.emplace_back("allow", std::string(allowed_methods(route->verb)));
        return refused;
    }
    if (route->verb == routers::Verb::Post) {
        // Checked before anything of the body is read (and before a 100 Continue goes out).
        if (!head.content_type || !proto::is_json_content_type(*head.content_type)) {
            return rejection(proto::json_unsupported_content_type());
        }
        // reads_body false: GET and HEAD handlers are given no body.
        return Dispatch{route, true};
    }
    return Dispatch{route, false};
}

asio::awaitable<Response> Router::handle(const Route& route, const RequestHead& head, std::string body) const {
    const rpc::Channel channel = route.channel;  // each request on its own copy, one connection
    // New() on the prototype yields a fresh, empty message of the rpc's request type; GET rows
    // send it unchanged, every field at its default.
    std::unique_ptr<google::protobuf::Message> request(route.request().New());
    if (route.verb == routers::Verb::Post) {
        std::optional<std::string_view> content_type;
        if (head.content_type) content_type = *head.content_type;
        if (auto read = proto::read_json_request(content_type, body, *request); !read) co_return rejection(read.error());
    }
    // The body is released before the call is awaited, so a large request is not held in memory
    // for the call's duration.
    body = std::string();

    auto path = route.method_path;
    auto encoded = rpc::detail::encode_message(*request);
    // method_path has the form "/service/method", e.g.
    // "/zuv.nav.NavigationManager/CommandTakeoff".
    auto call = channel.unary(std::move(path), std::move(encoded));
    auto raw = co_await std::move(call);

    std::unique_ptr<google::protobuf::Message> reply(route.reply().New());
    std::expected<void, rpc::Status> outcome;
    if (!raw) {
        outcome = std::unexpected(std::move(raw.error()));
    } else if (auto err = rpc::detail::decode_message(*raw, *reply)) {
        outcome = std::unexpected(rpc::Status(rpc::Code::Internal, std::move(*err)));
    }
    raw = std::string();  // the encoded reply goes before the JSON text is built
    if (!outcome) {
        // A client that went away has its call cancelled: no answer, no record.
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
            co_return Response::empty(500);
        }
        core::log::error(route.log_target, "gRPC: {}", outcome.error().display());
        co_return Response::empty(500);
    }
    co_return Response{200, {{"content-type", "application/json"}}, proto::to_json(*reply)};
}

void Router::finish(const RequestHead& head, Response& response) const {
    // The request's own Origin is echoed only when allow_origin accepts it; any other origin gets
    // no allow-origin header.
    if (head.origin && allow_origin(*head.origin)) response.headers.emplace_back("access-control-allow-origin", *head.origin);
    // Only the first vary header is extended: "accept" becomes "accept, origin,
    // access-control-request-method, access-control-request-headers", and an empty one becomes the
    // list alone.
    for (auto& [name, value] : response.headers) {
        if (name == "vary") {
            value = value.empty() ? std::string(kVary) : value + ", " + std::string(kVary);
            return;
        }
    }
    response.headers.emplace_back("vary", std::string(kVary));
}

}  // namespace zuv::gateway
