/*
 * Relays drone state to the camera as JSON text. relay_task builds a fetcher that asks the
 * observer for DroneState, and send_drone_state loops fetch, relay_pass and a pause until
 * something fails. relay_pass compares each value group with a RelayMemory and sends only changed
 * groups, each formatted by one of the message builders and wrapped in a common envelope.
 * SessionSink adapts the session's client sink to the RelaySink interface.
 */
#include "websocket/relay.hpp"

#include "proto/json.hpp"
#include "rpc/unary.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <google/protobuf/empty.pb.h>

#include <algorithm>

namespace zuv::websocket {

namespace asio = boost::asio;

namespace {

constexpr const char* kGetDroneState = "/zuv.observer.ObserverService/GetDroneState";

// Puts the payload beside the "type" key: wrap(R"({"FLAGS":3})") gives
// {"data":{"FLAGS":3},"type":"proger_data"}, with the outer keys in ascending byte order.
std::string wrap(std::string_view data) {
    std::string out = R"({"data":)";
    out.append(data);
    out.append(R"(,"type":"proger_data"})");
    return out;
}

// Done in 64 bits: no channel value can overflow the difference.
double stick(std::int32_t channel, std::int32_t centre) {
    // Channel 2000 around 1500 gives 1.0, channel 1000 around 1500 gives -1.0, and channel 1000
    // around 1000 gives 0.
    return static_cast<double>(static_cast<std::int64_t>(channel) - centre) / 500.0;
}

class SessionSink final : public RelaySink {
public:
    explicit SessionSink(client::Sink sink) : sink_(std::move(sink)) {}
    asio::awaitable<core::Result<void>> send_text(std::string text) override { return sink_.send_text(std::move(text)); }
    asio::awaitable<core::Result<void>> send_ping() override { return sink_.send_ping(); }

private:
    client::Sink sink_;
};

}  // namespace

std::string position_message(double x, double y, double z) {
    std::string data = R"({"POS":{"X":)";
    proto::json_append_number(data, x);
    data.append(R"(,"Y":)");
    proto::json_append_number(data, y);
    data.append(R"(,"Z":)");
    proto::json_append_number(data, z);
    data.append("}}");
    return wrap(data);
}

// The doubled braces are fmt's escape for literal braces: flags 5 gives the payload {"FLAGS":5}.
std::string flags_message(std::uint32_t flags) { return wrap(fmt::format(R"({{"FLAGS":{}}})", flags)); }

std::string command_message(std::string_view command) {
    std::string data = R"({"COMMAND":)";
    proto::json_append_string(data, command);
    data.push_back('}');
    return wrap(data);
}

std::string parts_message(std::uint32_t api_parts) { return wrap(fmt::format(R"({{"API_PARTS":{}}})", api_parts)); }

// Keys go in byte order P, R, T, Y, which takes the channels as 1, 0, 2, 3. Channels {1500, 2000,
// 1000, 1500} give R 1.0 and P, T, Y all 0.
std::string sticks_message(std::span<const std::int32_t, 4> c) {
    std::string data = R"({"P":)";
    proto::json_append_number(data, stick(c[1], 1500));
    data.append(R"(,"R":)");
    proto::json_append_number(data, stick(c[0], 1500));
    data.append(R"(,"T":)");
    proto::json_append_number(data, stick(c[2], 1000));
    data.append(R"(,"Y":)");
    proto::json_append_number(data, stick(c[3], 1500));
    data.push_back('}');
    return wrap(data);
}

asio::awaitable<core::Result<void>> relay_pass(RelayMemory& m, const observer::DroneState& s, RelaySink& sink) {
    // Read once here and cleared only at the end. If a send fails midway, the next pass is still a
    // first pass and resends every group.
    const bool first = m.first_pass;
    // Plain IEEE comparison: NaN is always a change, 0.0 and -0.0 are the same.
    if (first || s.pos_x() != m.last_x || s.pos_y() != m.last_y || s.pos_z() != m.last_z) {
        if (auto r = co_await sink.send_text(position_message(s.pos_x(), s.pos_y(), s.pos_z())); !r) co_return r;
        m.last_x = s.pos_x();
        m.last_y = s.pos_y();
        m.last_z = s.pos_z();
    }
    if (first || s.flags() != m.last_flags) {
        if (auto r = co_await sink.send_text(flags_message(s.flags())); !r) co_return r;
        m.last_flags = s.flags();
    }
    if (first || s.command() != m.last_command) {
        if (auto r = co_await sink.send_text(command_message(s.command())); !r) co_return r;
        m.last_command = s.command();
    }
    if (first || s.api_parts() != m.last_api_parts) {
        if (auto r = co_await sink.send_text(parts_message(s.api_parts())); !r) co_return r;
        m.last_api_parts = s.api_parts();
    }
    // With fewer than four channels the sticks group is skipped and last_sticks keeps its old
    // value.
    if (s.rc_channels_size() >= 4) {
        const std::span<const std::int32_t, 4> channels(s.rc_channels().data(), 4);
        // The size check catches the empty last_sticks that remains when every earlier pass had
        // fewer than four channels.
        if (first || m.last_sticks.size() != 4 || !std::ranges::equal(channels, m.last_sticks)) {
            if (auto r = co_await sink.send_text(sticks_message(channels)); !r) co_return r;
            m.last_sticks.assign(channels.begin(), channels.end());
        }
    }
    m.first_pass = false;
    ++m.ping_counter;
    // The counter reaches 100 on the 100th pass, which sends the Ping and resets it to 0. It
    // therefore never exceeds 100 and its 8 bits cannot overflow.
    if (m.ping_counter > kPingAfterPasses) {
        if (auto r = co_await sink.send_ping(); !r) co_return r;
        m.ping_counter = 0;
    }
    co_return core::Result<void>{};
}

asio::awaitable<core::Error> send_drone_state(FetchState fetch, RelaySink& sink, std::chrono::milliseconds pause) {
    // Fresh memory per call, so the first pass of every run sends all groups.
    RelayMemory memory;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        auto state = co_await fetch();
        if (!state) co_return state.error().to_error();
        if (auto sent = co_await relay_pass(memory, *state, sink); !sent) co_return std::move(sent.error());
        // The first pass runs immediately and the pause comes after it. A cancelled wait throws
        // out of the coroutine, because use_awaitable turns the error into an exception.
        timer.expires_after(pause);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

asio::awaitable<core::Result<void>> relay_task(rpc::ObserverClient observer, client::Sink sink, std::chrono::milliseconds pause) {
    SessionSink session_sink(std::move(sink));
    // observer is captured by copy, so the fetcher keeps its own client for as long as the loop
    // runs.
    auto fetch = [observer]() -> asio::awaitable<std::expected<observer::DroneState, rpc::Status>> {
        const google::protobuf::Empty request;
        co_return co_await rpc::call<observer::DroneState>(observer.channel(), kGetDroneState, request);
    };
    // send_drone_state returns only an error, so this task can only end with an error or an
    // exception.
    co_return std::unexpected(co_await send_drone_state(fetch, session_sink, pause));
}

}  // namespace zuv::websocket
