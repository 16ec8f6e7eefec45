#pragma once
// The drone-state relay: the observer's DroneState fetched in passes, and each group of values
// sent to the camera as a "proger_data" message when it differs from what was last sent (every
// group in the first pass), a Ping every 100th pass, a pause after each pass.

#include "core/error.hpp"
#include "rpc/observer_client.hpp"
#include "rpc/status.hpp"
#include "websocket/client/connection.hpp"

#include "observer.pb.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zuv::websocket {

inline constexpr std::chrono::milliseconds kRelayPause{50};
// A Ping goes out when the pass counter passes this.
inline constexpr std::uint8_t kPingAfterPasses = 99;

// What the relay last sent successfully; one per relay, so every session starts afresh.
struct RelayMemory {
    bool first_pass = true;
    std::uint8_t ping_counter = 0;
    double last_x = 0.0;
    double last_y = 0.0;
    double last_z = 0.0;
    std::uint32_t last_flags = 0;
    std::string last_command;
    std::uint32_t last_api_parts = 0;
    std::vector<std::int32_t> last_sticks;
};

// Where the relay's messages go: the session's sink, or a recorder in tests.
class RelaySink {
public:
    virtual ~RelaySink() = default;
    virtual boost::asio::awaitable<core::Result<void>> send_text(std::string text) = 0;
    virtual boost::asio::awaitable<core::Result<void>> send_ping() = 0;
};

// The messages, compact, keys in ascending byte order.
std::string position_message(double x, double y, double z);
std::string flags_message(std::uint32_t flags);
std::string command_message(std::string_view command);
std::string parts_message(std::uint32_t api_parts);
// From channels 0 to 3: R, P and Y around 1500, T from 1000, each over 500.
std::string sticks_message(std::span<const std::int32_t, 4> channels);

// One pass over a fetched state: the changed groups in the order position, flags, command, parts,
// sticks, then the Ping when due. A member is updated only once its own send has succeeded.
boost::asio::awaitable<core::Result<void>> relay_pass(RelayMemory& memory, const observer::DroneState& state,
                                                      RelaySink& sink);

using FetchState = std::function<boost::asio::awaitable<std::expected<observer::DroneState, rpc::Status>>()>;

// Passes with `pause` after each, until a fetch (its status) or a send (the client's error) fails.
boost::asio::awaitable<core::Error> send_drone_state(FetchState fetch, RelaySink& sink,
                                                     std::chrono::milliseconds pause = kRelayPause);

// The session's relay: GetDroneState on the observer's channel, messages on the session's sink.
// Never ends with success.
boost::asio::awaitable<core::Result<void>> relay_task(rpc::ObserverClient observer, client::Sink sink,
                                                      std::chrono::milliseconds pause = kRelayPause);

}  // namespace zuv::websocket
