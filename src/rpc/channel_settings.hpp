#pragma once
// How a client channel connects and keeps its connection, and what a single call may receive.

#include "rpc/grpc_frame.hpp"

#include <chrono>
#include <cstddef>
#include <optional>

namespace zuv::rpc {

struct ChannelSettings {
    bool tcp_nodelay = true;
    // TCP keep-alive with this idleness before the first probe; interval and count are the system's.
    std::optional<std::chrono::seconds> tcp_keepalive;
    // HTTP/2 PING every interval; the connection is dropped when an acknowledgement takes longer
    // than the timeout.
    std::optional<std::chrono::milliseconds> keepalive_interval;
    std::chrono::milliseconds keepalive_timeout{20000};
    // Ping also while no call is in flight.
    bool keepalive_while_idle = false;
    // Calls that may wait for the connection at once; one more is refused as not ready.
    std::size_t max_queued_calls = 1024;
};

struct CallOptions {
    // Sent as "grpc-timeout" and enforced locally with DeadlineExceeded. None by default.
    std::optional<std::chrono::milliseconds> timeout;
    std::size_t max_reply_size = kMaxMessageSize;
};

}  // namespace zuv::rpc
