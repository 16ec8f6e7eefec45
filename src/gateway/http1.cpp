#include "gateway/http1.hpp"

#include "gateway/freed_memory.hpp"
#include "proto/json.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zuv::gateway {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// A body that nobody reads (after an early answer, or sent with a GET) is read and dropped up to
// this much so that the connection can go on; beyond it the connection closes after the answer.
constexpr std::uint64_t kDiscardLimit = 64 * 1024;
// While a handler runs, bytes the client sends on (its next requests) are kept up to this much.
constexpr std::size_t kReadAheadLimit = 1024 * 1024;
// Bounds of the drain before a close, so that the client reads the answer instead of a reset.
constexpr std::chrono::seconds kLingerTime{1};
constexpr std::size_t kLingerBytes = 4 * 1024 * 1024;

using Parser = http::request_parser<http::string_body>;

std::optional<std::string> first_field(const http::fields& fields, http::field name) {
    const auto it = fields.find(name);
    if (it == fields.end()) return std::nullopt;
    return std::string(it->value());
}

// A target in absolute form, "scheme://authority[/path][?query]" (RFC 9112 3.2.2).
struct AbsoluteTarget {
    std::string_view scheme;
    std::string_view authority;
    std::string_view rest;  // path and query, as sent (possibly empty)
};

std::optional<AbsoluteTarget> absolute_form(std::string_view target) {
    const auto colon = target.find("://");
    if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
    const auto scheme = target.substr(0, colon);
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!letter(scheme.front())) return std::nullopt;
    for (const char c : scheme) {
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    const auto after = target.substr(colon + 3);
    const auto end = std::min(after.find_first_of("/?#"), after.size());
    return AbsoluteTarget{scheme, after.substr(0, end), after.substr(end)};
}

// Whether the Transfer-Encoding lines, if any, name chunked alone: the only coding we decode.
bool transfer_coding_known(const http::fields& fields) {
    const auto [first, last] = fields.equal_range(http::field::transfer_encoding);
    if (first == last) return true;
    std::size_t codings = 0;
    for (auto it = first; it != last; ++it) {
        std::string_view list = it->value();
        while (!list.empty()) {
            const auto comma = std::min(list.find(','), list.size());
            auto coding = list.substr(0, comma);
            list.remove_prefix(std::min(comma + 1, list.size()));
            while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
            while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
            if (coding.empty()) continue;
            if (++codings > 1 || !beast::iequals(coding, "chunked")) return false;
        }
    }
    return codings == 1;
}

// A request head as the router sees it, or the status that refuses it for its framing: 400 for
// an HTTP/1.1 request without Host, any request with two (RFC 9112 3.2), or an absolute-form
// target with no host or with credentials; 421 for an absolute-form target of a scheme not
// served here; 501 for a transfer coding other than chunked alone (6.1). The request's length is
// then unknown, so the connection closes after the answer.
struct Head {
    RequestHead head;
    int refusal = 0;
};

Head head_of(const Parser& parser) {
    const auto& req = parser.get();
    Head h;
    auto& head = h.head;
    head.method = std::string(req.method_string());
    head.target = std::string(req.target());
    head.host = first_field(req.base(), http::field::host);
    head.origin = first_field(req.base(), http::field::origin);
    head.content_type = first_field(req.base(), http::field::content_type);

    const auto hosts = req.base().count(http::field::host);
    if (hosts > 1 || (hosts == 0 && req.version() >= 11)) {
        h.refusal = 400;
    } else if (!transfer_coding_known(req.base())) {
        h.refusal = 501;
    } else if (const auto absolute = absolute_form(req.target())) {
        // Routed by its path; its authority stands in for the Host header, which is ignored.
        if (absolute->authority.empty() || absolute->authority.find('@') != std::string_view::npos) {
            h.refusal = 400;
        } else if (!beast::iequals(absolute->scheme, "http") && !beast::iequals(absolute->scheme, "https")) {
            h.refusal = 421;
        }
        head.host = std::string(absolute->authority);
        head.target = absolute->rest.starts_with('/') ? std::string(absolute->rest) : "/" + std::string(absolute->rest);
    }
    return h;
}

bool expects_continue(const Parser& parser) {
    const auto it = parser.get().find(http::field::expect);
    return it != parser.get().end() && beast::iequals(it->value(), "100-continue");
}

bool peer_gone(const boost::system::error_code& ec) {
    return ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof ||
           ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
           ec == asio::error::operation_aborted;
}

// Reads on while a handler runs: bytes go to the buffer for the next request; the end of the
// connection ends this (and with it the handler, whose backend call is cancelled).
asio::awaitable<void> watch_peer(tcp::socket& socket, beast::flat_buffer& buffer) {
    for (;;) {
        if (buffer.size() >= kReadAheadLimit) {
            asio::steady_timer forever(socket.get_executor(), asio::steady_timer::time_point::max());
            co_await forever.async_wait(asio::use_awaitable);
        }
        auto [ec, n] = co_await socket.async_read_some(buffer.prepare(64 * 1024), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        buffer.commit(n);
    }
}

// Closes after the answer: no more sending, then what the client still sends is drained for a
// bounded time, so that the answer is not lost to a reset.
asio::awaitable<void> linger_close(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    asio::steady_timer limit(socket.get_executor(), kLingerTime);
    auto drain = [&socket]() -> asio::awaitable<void> {
        std::array<char, 16 * 1024> sink{};
        std::size_t total = 0;
        while (total < kLingerBytes) {
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            total += n;
        }
    };
    auto waiting = limit.async_wait(asio::as_tuple(asio::use_awaitable));
    auto draining = drain();
    co_await (std::move(draining) || std::move(waiting));
    socket.close(ignored);
}

asio::awaitable<boost::system::error_code> write_response(tcp::socket& socket, Response response, unsigned version,
                                                          bool head_request, bool keep_alive) {
    http::response<http::string_body> res;
    res.version(version);
    res.result(static_cast<unsigned>(response.status));
    for (auto& [name, value] : response.headers) res.insert(name, value);
    res.content_length(response.body.size());
    if (!head_request) res.body() = std::move(response.body);
    res.keep_alive(keep_alive);
    auto [ec, n] = co_await http::async_write(socket, res, asio::as_tuple(asio::use_awaitable));
    co_return ec;
}

// The requests of one connection until it closes; `held_large` notes a large reply.
asio::awaitable<void> serve_requests(tcp::socket socket, beast::flat_buffer buffer, std::shared_ptr<const Router> router,
                                     bool& held_large) {
    for (;;) {
        Parser parser;
        parser.body_limit(boost::none);  // body sizes are checked once the route is known
        auto [read_ec, read_n] = co_await http::async_read_header(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
        if (read_ec) {
            if (!peer_gone(read_ec)) {
                Response bad = Response::empty(400);
                (void)co_await write_response(socket, std::move(bad), 11, false, false);
                co_await linger_close(socket);
            }
            co_return;
        }
        const auto [head, refusal] = head_of(parser);
        const unsigned version = parser.get().version();
        bool keep_alive = parser.get().keep_alive() && refusal == 0;
        const bool continue_asked = expects_continue(parser);

        Response response;
        bool body_read = parser.is_done();
        bool answered_early = true;
        auto decision = refusal != 0 ? Router::Decision(Response::empty(refusal)) : router->decide(head);
        if (auto* early = std::get_if<Response>(&decision)) {
            response = std::move(*early);
        } else {
            const auto dispatch = std::get<Router::Dispatch>(decision);
            std::string body;
            answered_early = false;
            if (dispatch.reads_body && !body_read) {
                const auto announced = parser.content_length();
                if (announced && *announced > proto::kJsonBodyLimit) {
                    response = [] {
                        auto r = proto::json_body_too_large();
                        return Response{r.status, {{"content-type", std::string(proto::kJsonRejectionContentType)}}, r.text};
                    }();
                    answered_early = true;
                } else {
                    if (continue_asked) {
                        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(kContinue),
                                                                  asio::as_tuple(asio::use_awaitable));
                        if (ec) co_return;
                    }
                    parser.body_limit(proto::kJsonBodyLimit);
                    auto [ec, n] = co_await http::async_read(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
                    if (ec == http::error::body_limit) {
                        auto r = proto::json_body_too_large();
                        response = Response{r.status, {{"content-type", std::string(proto::kJsonRejectionContentType)}}, r.text};
                        keep_alive = false;
                        answered_early = true;
                    } else if (ec && peer_gone(ec)) {
                        co_return;
                    } else if (ec) {
                        auto r = proto::json_unreadable_body(ec.message());
                        response = Response{r.status, {{"content-type", std::string(proto::kJsonRejectionContentType)}}, r.text};
                        keep_alive = false;
                        answered_early = true;
                    } else {
                        body = std::move(parser.get().body());
                        body_read = true;
                    }
                }
            }
            if (!answered_early) {
                auto handling = router->handle(*dispatch.route, head, std::move(body));
                auto watching = watch_peer(socket, buffer);
                auto outcome = co_await (std::move(handling) || std::move(watching));
                if (outcome.index() == 1) {
                    // The client went away: its backend call is cancelled and nothing is answered.
                    boost::system::error_code ignored;
                    socket.close(ignored);
                    co_return;
                }
                response = std::move(std::get<0>(outcome));
            }
        }

        // A body left unread must not be taken for the next request: a small one is dropped
        // after the answer, a large one (or one the client may hold back for a 100 Continue
        // that never came) ends the connection.
        if (!body_read) {
            const auto announced = parser.content_length();
            if (continue_asked || (announced && *announced > kDiscardLimit)) keep_alive = false;
        }
        router->finish(head, response);
        if (response.body.size() >= kLargeReply) held_large = true;
        const auto ec = co_await write_response(socket, std::move(response), version, head.is_head(), keep_alive);
        if (ec) co_return;
        if (keep_alive && !body_read) {
            parser.body_limit(kDiscardLimit);
            auto [discard_ec, n] = co_await http::async_read(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
            if (discard_ec) keep_alive = false;
        }
        if (!keep_alive) {
            co_await linger_close(socket);
            co_return;
        }
    }
}

}  // namespace

asio::awaitable<void> serve_http1(tcp::socket socket, beast::flat_buffer buffer, std::shared_ptr<const Router> router) {
    bool held_large = false;
    co_await serve_requests(std::move(socket), std::move(buffer), std::move(router), held_large);
    // Its socket and buffers are gone by now, with the reply a client that did not read made it
    // hold until it closed.
    if (held_large) give_back_freed_memory();
}

}  // namespace zuv::gateway
