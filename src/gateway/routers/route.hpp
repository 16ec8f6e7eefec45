#pragma once
// A route is one row of its group's table: method, path below the group's prefix, the rpc it
// forwards to, and the rpc's request and reply messages. One generic handler (Router::handle)
// serves every row; a group's table plus its prefix, service and log target is all a backend's
// routes need. Groups: msp_routes, dxl_routes, nav_routes, vision_routes in this folder.
//
// Adding a route is adding one row to its group's table, for example
//   {Verb::Post, "/cmd/takeoff", "CommandTakeoff", message<AltitudeData>, message<NavStatusResponse>},
// and 404, 405 with "allow", HEAD, OPTIONS, the body rules, the call, the JSON reply and the
// "gRPC: {}" record follow from it. A new group is a RouteGroup of its own, listed in
// routers/mod.cpp's `groups`.

#include <google/protobuf/message.h>

#include <span>
#include <string_view>

namespace zuv::gateway::routers {

enum class Verb { Get, Post };

// The prototype of a message type: the generic handler makes its request and reply from it.
using Prototype = const google::protobuf::Message& (*)();

template <class T>
const google::protobuf::Message& prototype_of() {
    return T::default_instance();
}
template <class T>
inline constexpr Prototype message = &prototype_of<T>;

struct RouteRow {
    Verb verb;
    std::string_view path;  // below the group prefix: "/cmd/takeoff"
    std::string_view rpc;   // the method name in the group's service: "CommandTakeoff"
    Prototype request;      // GET rows: the group's empty request message
    Prototype reply;
};

// Which of the four backend clients a group's routes call.
enum class Backend { Msp, Nav, Vision, Dxl };

struct RouteGroup {
    std::string_view prefix;      // "/zuv-api/gateway/nav"
    std::string_view service;     // "zuv.nav.NavigationManager"
    std::string_view log_target;  // where failed calls are logged
    Backend backend;
    std::span<const RouteRow> rows;  // in registration order
};

}  // namespace zuv::gateway::routers
