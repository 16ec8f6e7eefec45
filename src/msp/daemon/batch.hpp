#pragma once
// Serving one batch of commands on the daemon thread: SETs first, then one exchange per GET code.

#include <chrono>
#include <string>
#include <vector>

#include "msp/codec/decode.hpp"
#include "msp/daemon/command.hpp"
#include "msp/transmitters/transmitter.hpp"

namespace zuv::msp::daemon {

// What the daemon thread owns for its whole life besides the queue.
struct Link {
    transmitters::Transmitter& transmitter;
    codec::Bytes scratch;  // request encoding, reused
    codec::MspDecoder decoder;
    std::vector<codec::MspFrame> frames;  // frames of the current exchange, reused
};

void serve_batch(Link& link, std::vector<Command>& batch);

// Answers the waiter of one command, if it has one, with the failure `text`: a GET gets a Reply
// with success false and its own code; a SET awaiting its write gets the text as an error.
void fail_command(Command& command, const std::string& text);

// A duration with its unit and no trailing zeros, e.g. "12.3ms", "850µs", "1.2s".
std::string format_duration(std::chrono::nanoseconds d);

}  // namespace zuv::msp::daemon
