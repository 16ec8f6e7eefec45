// zuv_standin: a stand-in for the navigation or the vision manager.
//   zuv_standin nav|vision [--listen ADDR] [--observer ADDR] [--delay METHOD=MS]...
//                          [--status METHOD=CODE:MESSAGE]... [--image-size BYTES] [--quiet | --trace]
// Listens on the kind's fixed address ([::1]:50052 or [::1]:50053) unless --listen names
// another; with --observer it asks the observer for permission ("nav" or "vision") and reports
// readiness once listening. Prints "listening ADDR" once it accepts calls and "call METHOD HEX"
// for the first calls of each method (every call with --trace, none with --quiet), so that a
// method its clients poll does not grow the log for hours. SIGINT or SIGTERM ends it.

#include "core/addresses.hpp"
#include "rpc/observer_client.hpp"
#include "sim_common/main.hpp"
#include "standins/standin.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_future.hpp>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using zuv::standins::Kind;

int usage() {
    std::fprintf(stderr,
                 "usage: zuv_standin nav|vision [--listen ADDR] [--observer ADDR] [--delay METHOD=MS]... "
                 "[--status METHOD=CODE:MESSAGE]... [--image-size BYTES] [--quiet | --trace]\n");
    return 2;
}

std::optional<asio::ip::tcp::endpoint> parse_address(const std::string& text) {
    // [v6]:port or v4:port
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    std::string host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    unsigned port = 0;
    const auto p = text.substr(colon + 1);
    if (std::from_chars(p.data(), p.data() + p.size(), port).ec != std::errc() || port > 65535) return std::nullopt;
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    if (ec) return std::nullopt;
    return asio::ip::tcp::endpoint(address, static_cast<unsigned short>(port));
}

// How many calls of each method are printed without --trace.
constexpr int untraced_calls = 10;

std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty() || (args[0] != "nav" && args[0] != "vision")) return usage();
    const Kind kind = args[0] == "nav" ? Kind::Nav : Kind::Vision;
    const auto defaults = zuv::core::default_service_addresses();
    auto listen = kind == Kind::Nav ? defaults.nav : defaults.vis;
    std::optional<asio::ip::tcp::endpoint> observer;
    std::vector<std::pair<std::string, zuv::standins::Script>> scripts;
    std::optional<std::size_t> image_size;
    bool quiet = false, trace = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--quiet" || a == "--trace") {
            (a == "--quiet" ? quiet : trace) = true;
            continue;
        }
        if (i + 1 >= args.size()) return usage();
        const std::string& v = args[++i];
        if (a == "--listen" || a == "--observer") {
            auto ep = parse_address(v);
            if (!ep) return usage();
            (a == "--listen" ? listen : observer.emplace()) = *ep;
        } else if (a == "--delay" || a == "--status") {
            const auto eq = v.find('=');
            if (eq == std::string::npos) return usage();
            zuv::standins::Script s;
            const std::string rest = v.substr(eq + 1);
            if (a == "--delay") {
                s.delay = std::chrono::milliseconds(std::stoll(rest));
            } else {
                const auto colon = rest.find(':');
                const int code = std::stoi(rest.substr(0, colon));
                s.status = zuv::rpc::Status(static_cast<zuv::rpc::Code>(code),
                                            colon == std::string::npos ? std::string() : rest.substr(colon + 1));
            }
            scripts.emplace_back(v.substr(0, eq), std::move(s));
        } else if (a == "--image-size") {
            image_size = std::stoull(v);
        } else {
            return usage();
        }
    }

    if (quiet && trace) return usage();

    const zuv::sim_common::StopSignals stop;  // before any thread starts

    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });
    auto stop_all = [&] {
        work.reset();
        io.stop();
        for (auto& t : threads) t.join();
    };

    if (observer) {
        // Permission first, as the real managers do; the observer holds the call until then.
        // The refusal's code, if refused.
        const auto refused = asio::co_spawn(
                                 io,
                                 [ep = *observer, name = std::string(zuv::standins::service_name(kind))]()
                                     -> asio::awaitable<std::optional<zuv::rpc::Code>> {
                                     auto client = co_await zuv::rpc::ObserverClient::connect(co_await asio::this_coro::executor, ep);
                                     if (!client) co_return zuv::rpc::Code::Unavailable;
                                     auto reply = co_await client->wait_for_service(name);
                                     if (reply) co_return std::nullopt;
                                     co_return reply.error().code;
                                 }(),
                                 asio::use_future)
                                 .get();
        if (refused) {
            // A manager the drone lacks ends without error, as the services do.
            const bool disabled = *refused == zuv::rpc::Code::PermissionDenied;
            if (disabled)
                std::printf("zuv_standin: %s disabled for this drone\n", args[0].c_str());
            else
                std::fprintf(stderr, "zuv_standin: the observer did not let %s start\n", args[0].c_str());
            stop_all();
            return disabled ? 0 : 1;
        }
    }

    auto standin = zuv::standins::Standin::start(io.get_executor(), kind, listen);
    if (!standin) {
        std::fprintf(stderr, "zuv_standin: cannot listen on %s: %s\n", zuv::core::endpoint_text(listen).c_str(),
                     standin.error().display().c_str());
        stop_all();
        return 1;
    }
    for (auto& [method, s] : scripts) (*standin)->script(method, std::move(s));
    if (image_size) {
        zuv::standins::Script s;
        s.reply = zuv::standins::image_of_encoded_size(*image_size);
        (*standin)->script("GetImage", std::move(s));
    }
    (*standin)->keep_calls(false);
    if (!quiet) {
        // The calls come on both threads of the loop.
        auto printed = std::make_shared<zuv::sim_common::FirstLines>(trace, untraced_calls);
        (*standin)->on_call([printed](const zuv::standins::Received& r) {
            switch (printed->next(r.method)) {
                case zuv::sim_common::FirstLines::Print::line:
                    std::printf("call %s %s\n", r.method.c_str(), hex(r.request).c_str());
                    break;
                case zuv::sim_common::FirstLines::Print::more:
                    std::printf("more calls of %s; --trace prints every one\n", r.method.c_str());
                    break;
                case zuv::sim_common::FirstLines::Print::nothing: return;
            }
            std::fflush(stdout);
        });
    }

    if (observer) {
        asio::co_spawn(
            io,
            [ep = *observer, name = std::string(zuv::standins::service_name(kind))]() -> asio::awaitable<void> {
                auto client = co_await zuv::rpc::ObserverClient::connect(co_await asio::this_coro::executor, ep);
                if (client) (void)co_await client->notify_ready(name);
            }(),
            asio::use_future)
            .get();
    }
    std::printf("listening %s\n", zuv::core::endpoint_text((*standin)->local_endpoint()).c_str());
    std::fflush(stdout);

    stop.wait();
    (*standin)->stop();
    stop_all();
    return 0;
}
