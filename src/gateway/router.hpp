#pragma once
// The gateway's router: every route of every group by its full path, the answers for requests
// that reach no handler (421, 404, 405, OPTIONS, 415) and the cross-origin headers that every
// answer gets. Built once at start-up and shared read-only by all connections.

#include "gateway/exchange.hpp"
#include "gateway/routers/route.hpp"
#include "rpc/channel.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace zuv::gateway {

// One route as served: its table row resolved against its group and its backend's channel.
struct Route {
    routers::Verb verb;
    std::string path;         // full path: prefix + row path
    std::string method_path;  // "/zuv.nav.NavigationManager/CommandTakeoff"
    std::string_view log_target;
    routers::Prototype request;
    routers::Prototype reply;
    rpc::Channel channel;
    std::size_t largest_reply = 0;  // bytes of the longest JSON text the reply can give
    bool lists_allow = false;       // OPTIONS on its path names its method ("allow")
};

class Router {
public:
    // A duplicate path is a programming error and ends the process.
    explicit Router(std::vector<Route> routes);

    // Run the route's handler; POST routes want the body first (already content-type checked).
    struct Dispatch {
        const Route* route;
        bool reads_body;
    };
    using Decision = std::variant<Response, Dispatch>;

    // What to do with a request once its head is read. An answer given here is final apart from
    // `finish`; no handler runs and no body is needed for it.
    [[nodiscard]] Decision decide(const RequestHead& head) const;

    // The route's handler: body extraction (POST), one backend call, the JSON reply or 500.
    // Cancelled (the client went away), it answers nothing and logs nothing.
    [[nodiscard]] boost::asio::awaitable<Response> handle(const Route& route, const RequestHead& head,
                                                          std::string body) const;

    // The cross-origin headers, added to every answer on its way out.
    void finish(const RequestHead& head, Response& response) const;

    [[nodiscard]] const std::vector<Route>& routes() const { return routes_; }

private:
    [[nodiscard]] const Route* find(std::string_view path) const;

    std::vector<Route> routes_;
    std::unordered_map<std::string_view, std::size_t> by_path_;
};

}  // namespace zuv::gateway
