#pragma once
// The camera session: connecting (with the greeting the camera expects) and reading its images
// into the frame cell until the connection fails, ends or goes quiet.

#include "core/error.hpp"
#include "websocket/client/connection.hpp"
#include "websocket/frame_cell.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>

namespace zuv::websocket {

inline constexpr std::string_view kGreeting = R"({"type":"proger_connect"})";
inline constexpr std::chrono::seconds kLiveness{10};

// One attempt: the connection, then the greeting written out. Bounded as a whole by the settings'
// connect limit, so a camera that accepts and never answers cannot hold its caller.
boost::asio::awaitable<core::Result<client::Session>> connect_camera(std::string url, client::Settings settings);

// Stores every image message in `cell` and drops everything else. Ends only with an error: "ws dead:
// нет данных 10s" after `liveness` without any message, "ws stream закрыт" when the stream ends,
// "ws read: {}" when the connection fails.
boost::asio::awaitable<core::Result<void>> read_loop(client::Stream stream, FrameCell cell,
                                                    std::chrono::milliseconds liveness = kLiveness);

// A duration in its short form: "10s", "500ms", "1.5s".
std::string duration_text(std::chrono::milliseconds d);

}  // namespace zuv::websocket
