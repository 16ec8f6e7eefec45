#pragma once
// What the HTTP/1.1 and HTTP/2 connections hand the router, and what they write back: one
// request head, protocol-neutral, and one answer. Both protocols run the same exchange
// (router decision, body, handler, cross-origin headers); only reading and writing differ.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zuv::gateway {

struct RequestHead {
    std::string method;                       // as sent: "GET", "POST", "OPTIONS", ...
    std::string target;                       // path and query as sent
    std::optional<std::string> host;          // Host (HTTP/1.1) or :authority (HTTP/2)
    std::optional<std::string> origin;        // the first Origin header
    std::optional<std::string> content_type;  // the first Content-Type header

    // The path without the query, which no route looks at.
    [[nodiscard]] std::string_view path() const {
        const std::string_view t = target;
        return t.substr(0, t.find('?'));
    }
    [[nodiscard]] bool is_head() const { return method == "HEAD"; }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Response {
    int status = 200;
    Headers headers;   // lower-case names, in the order they are written
    std::string body;  // for HEAD the connection writes the length only

    static Response empty(int status) { return Response{status, {}, {}}; }
    // The first value of a header, if present.
    [[nodiscard]] const std::string* header(std::string_view name) const {
        for (const auto& [n, v] : headers) {
            if (n == name) return &v;
        }
        return nullptr;
    }
};

}  // namespace zuv::gateway
