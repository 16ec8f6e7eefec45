#pragma once
// Who may talk to the gateway from a browser. The gateway drives the motors, so a web page may
// read its answers only when it was itself served from this machine, and a request may reach a
// backend only when it names this machine as its host.

#include <string_view>

namespace zuv::gateway {

// Whether a browser Origin is a loopback page: the whole value is "http://", a host and an
// optional ":" with 1 to 5 digits, where the host is exactly "localhost", a dotted-quad address
// in 127.0.0.0/8 or "[::1]". Look-alikes such as "http://localhost.attacker.example" or
// "http://127.0.0.1.attacker.example" are refused: a prefix test would admit any web page.
bool allow_origin(std::string_view origin);

// Whether a Host header (or HTTP/2 :authority) names this machine: the same hosts and port
// form, "localhost" in any letter case. Anything else is a DNS-rebinding attempt: a page of
// another site whose name was pointed at 127.0.0.1 sends its own name here.
bool host_allowed(std::string_view host);

}  // namespace zuv::gateway
