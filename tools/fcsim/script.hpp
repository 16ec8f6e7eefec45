#pragma once
// Per-code scripting of the simulated flight controller, so tests can make it misbehave on cue.
// Text form (command line, control input): CODE:ACTION[,ACTION...], CODE decimal or 0x-hex.
//   delay=MS        wait before answering
//   split=N[/MS]    write the first N bytes of the answer, then the rest MS ms later (default 20)
//   corrupt         spoil the reply's checksum
//   error           answer with the error direction '!' and no payload, as for a code the firmware lacks
//   silent          do not answer
//   close           close the connection instead of answering
//   echo            send the request back ('<') before the answer
//   code=N          answer with code N instead
//   payload=HEX     answer with these payload bytes
//   size=N          answer with N payload bytes (a counting pattern)
//   prefix=HEX      write these raw bytes before the answer
//   jumbo           write an MSP v1 answer as a jumbo frame whatever its size
//   answer          answer a command too (commands flagged no-reply are otherwise not answered)
//   times=N         apply to the next N requests of the code only (default: all)

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "fcsim/payload.hpp"

namespace zuv::fcsim {

struct Behaviour {
    std::chrono::milliseconds delay{0};
    std::optional<std::size_t> split_at;
    std::chrono::milliseconds split_gap{20};
    bool corrupt = false;
    bool error = false;
    bool silent = false;
    bool close = false;
    bool echo = false;
    bool jumbo = false;
    bool answer_command = false;
    std::optional<std::uint16_t> reply_code;
    std::optional<Bytes> payload;
    Bytes prefix;
    int times = -1;  // negative: every request
};

// A payload of n bytes with a recognisable counting pattern.
Bytes pattern_payload(std::size_t n);

core::Result<std::pair<std::uint16_t, Behaviour>> parse_script(std::string_view text);

}  // namespace zuv::fcsim
