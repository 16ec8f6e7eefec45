#pragma once
// Scripting of the simulated ESP32 board, so tests can make it misbehave on cue.
// Text form (command line, tests): WHEN:ACTION[,ACTION...]
//   WHEN   request=N  the Nth request the board receives, counted over all connections from 1
//          pin=I      every request on pin index I
//          accept     every connection as it is accepted (only "close" and "times" apply)
//   ACTION status=N   answer with status N (a scripted failure leaves the pin unchanged)
//          value=N    answer with value N (the pin is still written or read as asked)
//          delay=MS   wait before answering
//          silent     never answer
//          split=A/B/...[@MS]  write the reply (and any extra bytes) in segments of these sizes,
//                     MS ms apart (default 20); what is left over goes last
//          close[=N]  write only the first N reply bytes (default 0), then close
//          reset      abort the connection (TCP reset) instead of answering
//          extra=HEX  write these bytes after the reply
//          drop       close every connection instead of answering, and keep listening
//          stop       close every connection instead of answering, and stop listening
//          times=N    apply to the next N matches only (default: all)

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace zuv::esp32sim {

using Bytes = std::vector<std::uint8_t>;

struct Behaviour {
    std::optional<std::uint8_t> status;
    std::optional<std::uint16_t> value;
    std::chrono::milliseconds delay{0};
    bool silent = false;
    std::vector<std::size_t> segments;
    std::chrono::milliseconds gap{20};
    std::optional<std::size_t> close_after;
    bool reset = false;
    Bytes extra;
    bool drop = false;
    bool stop = false;
};

struct Script {
    enum class When { request, pin, accept };
    When when = When::request;
    std::uint32_t number = 0;  // the request number or the pin index
    Behaviour behaviour;
    int times = -1;  // negative: every match
};

core::Result<Script> parse_script(std::string_view text);

}  // namespace zuv::esp32sim
