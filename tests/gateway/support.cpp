/*
 * Runs the gateway's HTTP server inside the test process and talks to it over real sockets.
 * Gateway starts Nav and Vision Standin servers, points four lazy RPC channels at them and at the
 * given MSP and DXL endpoints, and spawns the server on a listener bound to a free loopback port.
 * Client drives one connection on its own io_context, so each of its reads runs synchronously
 * inside bounded, which caps it at kReadLimit. post and get build the raw request bytes that
 * Client::send or send_once put on the wire.
 */
#include "gateway/support.hpp"

#include "gateway/routers/mod.hpp"
#include "gateway/serve.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstdio>
#include <optional>
#include <stdexcept>

namespace zuv::gateway::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

Gateway::Gateway(tcp::endpoint msp, tcp::endpoint dxl) {
    auto nav = standins::Standin::start(runtime_.executor(), standins::Kind::Nav, core::loopback6(0));
    auto vision = standins::Standin::start(runtime_.executor(), standins::Kind::Vision, core::loopback6(0));
    // Both Standins are started before either is checked, so a failure of either throws before any
    // member is set.
    if (!nav || !vision) throw std::runtime_error("stand-ins did not start");
    nav_ = *nav;
    vision_ = *vision;
    // Kept so start_vision can bind the same port, which the vision channel built below keeps
    // pointing at.
    vision_address_ = vision_->local_endpoint();
    const auto ex = runtime_.executor();
    const auto settings = routers::channel_settings();
    routers::Clients clients{rpc::Channel::lazy(ex, msp, settings), rpc::Channel::lazy(ex, nav_->local_endpoint(), settings),
                             rpc::Channel::lazy(ex, vision_address_, settings), rpc::Channel::lazy(ex, dxl, settings)};
    auto listener = bind_listener(ex, core::loopback6(0));
    if (!listener) throw std::runtime_error("gateway did not bind: " + listener.error().display());
    // Read before the acceptor is moved into the coroutine; it holds the port the system chose for
    // port 0.
    address_ = listener->local_endpoint();
    runtime_.spawn([](tcp::acceptor l, std::shared_ptr<const Router> r) -> asio::awaitable<void> {
        (void)co_await serve_task(std::move(l), std::move(r));
    }(std::move(*listener), routers::build_router(clients)));
}

Gateway::~Gateway() {
    // The Standins are stopped before the runtime whose executor they were started on.
    nav_->stop();
    vision_->stop();
    runtime_.stop();
}

std::string Gateway::url(const std::string& path) const {
    return "http://" + core::endpoint_text(address_) + path;
}

void Gateway::stop_vision() { vision_->stop(); }

void Gateway::start_vision() {
    // The new Standin replaces vision_ and binds the address the old one held, so it is meant to
    // follow stop_vision.
    auto vision = standins::Standin::start(runtime_.executor(), standins::Kind::Vision, vision_address_);
    if (!vision) throw std::runtime_error("vision stand-in did not restart: " + vision.error().display());
    vision_ = *vision;
}

namespace {

// Generous for a loaded machine; a read that takes longer is an answer that never comes.
constexpr std::chrono::seconds kReadLimit{10};

// Runs the read that `start` begins on `io` for at most kReadLimit; past it the read is
// cancelled and the test fails with `what`.
template <class Start>
boost::system::error_code bounded(asio::io_context& io, tcp::socket& socket, const char* what, Start start) {
    // Empty until the handler runs; still empty after run_for means the read never finished.
    std::optional<boost::system::error_code> result;
    start([&result](boost::system::error_code ec, std::size_t) { result = ec; });
    // An io_context whose run has returned stays stopped, and each Client call runs io_ again, so
    // it must be restarted first.
    io.restart();
    io.run_for(kReadLimit);
    if (!result) {
        // Cancelling makes the pending handler run with an abort error; run() drains it so no
        // handler writing to result outlives this frame.
        socket.cancel();
        io.restart();
        io.run();
        throw std::runtime_error(std::string(what) + ": nothing within the time limit");
    }
    return *result;
}

}  // namespace

Client::Client(const tcp::endpoint& to) : socket_(io_) { socket_.connect(to); }

void Client::send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }

Reply Client::read(bool head_request) {
    http::response_parser<http::string_body> parser;
    // Lifts the parser's body size cap, so large answers are read whole.
    parser.body_limit(boost::none);
    // An answer to HEAD carries Content-Length with no body; skip keeps the parser from waiting
    // for one.
    parser.skip(head_request);
    // buffer_ persists across reads, so bytes past this answer stay for the next read on the
    // connection.
    const auto ec = bounded(io_, socket_, "reading an answer",
                            [&](auto done) { http::async_read(socket_, buffer_, parser, std::move(done)); });
    if (ec) throw boost::system::system_error(ec);
    const auto& res = parser.get();
    Reply reply;
    reply.status = static_cast<int>(res.result_int());
    reply.version = res.version();
    for (const auto& field : res) {
        std::string name(field.name_string());
        // Lower-cased so lookups in Reply ignore case; two Set-Cookie fields with values a and b
        // give headers["set-cookie"] == "a\nb".
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto& slot = reply.headers[name];
        if (!slot.empty()) slot += "\n";
        slot += std::string(field.value());
    }
    reply.body = res.body();
    return reply;
}

bool Client::closed_by_peer() {
    // Bytes already buffered mean the peer sent more, so its side is not closed yet.
    if (buffer_.size() > 0) return false;
    char c = 0;
    std::size_t n = 0;
    const auto ec = bounded(io_, socket_, "waiting for the close", [&](auto done) {
        // The byte count is recorded here because bounded's handler keeps only the error.
        socket_.async_read_some(asio::buffer(&c, 1), [&n, done](boost::system::error_code e, std::size_t got) mutable {
            n = got;
            done(e, got);
        });
    });
    // Closed only when the read got no byte and ended by end of stream or a reset; a byte arriving
    // gives false.
    return n == 0 && (ec == asio::error::eof || ec == asio::error::connection_reset);
}

void Client::close() {
    boost::system::error_code ignored;
    // The error is ignored so closing an already closed socket does not throw.
    socket_.close(ignored);
}

Reply send_once(const tcp::endpoint& to, std::string_view request, bool head_request) {
    Client client(to);
    client.send(request);
    return client.read(head_request);
}

std::string post(const std::string& path, std::string_view body, const std::string& content_type,
                 const std::string& extra) {
    std::string r = "POST " + path + " HTTP/1.1\r\nHost: localhost\r\n";
    if (!content_type.empty()) r += "Content-Type: " + content_type + "\r\n";
    r += extra;
    // For body "{}" this adds "Content-Length: 2" and the blank line that ends the head; extra
    // must carry its own CRLF-ended lines.
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    r += body;
    return r;
}

std::string get(const std::string& path, const std::string& extra, const std::string& method) {
    // No body; the CRLF after extra ends the head, and method can be set to HEAD or another verb.
    return method + " " + path + " HTTP/1.1\r\nHost: localhost\r\n" + extra + "\r\n";
}

std::string run_command(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    // A failed popen gives an empty string, as does a command that prints nothing; the exit status
    // from pclose is not reported.
    if (!pipe) return out;
    char chunk[4096];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
    ::pclose(pipe);
    return out;
}

}  // namespace zuv::gateway::test
