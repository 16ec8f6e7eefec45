#pragma once
// What callers hand the daemon thread, and what it hands back to a GET's waiter.

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "msp/codec/frame.hpp"
#include "msp/daemon/one_shot.hpp"

namespace zuv::msp {

// The daemon's answer to one GET waiter.
struct Reply {
    codec::Bytes data;                 // payload of the matched frame; empty on failure
    std::optional<std::string> error;  // the failure text; absent on success
    std::uint16_t code = 0;            // the code asked for
    bool success = false;
};

namespace daemon {

// One request for the daemon thread; from the moment it is queued it belongs to that thread.
struct Command {
    std::optional<Sender<Reply>> reply;  // present for a GET
    // Present for a SET whose caller waits until the frame has been written to the link.
    std::optional<Sender<core::Result<void>>> written;
    codec::Bytes payload;
    std::uint16_t code = 0;
    bool is_set = false;
};

}  // namespace daemon
}  // namespace zuv::msp
